// The demonstration applet: a Runnable (it needs no display) that prints
// what the Java launcher handed it.
package com.quorvel.demo;

import QuorvelJavaLauncher.QuorvelJavaLauncher;

import java.util.Map;

public class Main implements Runnable {
    @Override
    public void run() {
        Map<String, Object> invocation = QuorvelJavaLauncher.currentInvocation();
        Object params = invocation.get("parameters");
        String greeting = params instanceof Map ? String.valueOf(((Map<?, ?>) params).get("greeting"))
                                                : "?";
        System.out.println("Demo applet running in the launcher's Java VM: greeting=" + greeting
                           + ", applet archives=" + invocation.get("appletPaths")
                           + ", parameters=" + (params instanceof Map ? ((Map<?, ?>) params).size() : 0));
    }
}
