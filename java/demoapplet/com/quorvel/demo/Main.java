// The demonstration applet: a Runnable that prints what the Java launcher
// handed it, and with a display also shows it in a small window for a few
// seconds (then closes it, so the launcher's process can end).
package com.quorvel.demo;

import QuorvelJavaLauncher.QuorvelJavaLauncher;

import java.awt.Frame;
import java.awt.GraphicsEnvironment;
import java.awt.Label;
import java.util.Map;

public class Main implements Runnable {
    private static final long WINDOW_MILLIS = 3000;

    @Override
    public void run() {
        Map<String, Object> invocation = QuorvelJavaLauncher.currentInvocation();
        Object params = invocation.get("parameters");
        String greeting = params instanceof Map ? String.valueOf(((Map<?, ?>) params).get("greeting"))
                                                : "?";
        String text = "Demo applet running in the launcher's Java VM: greeting=" + greeting
                      + ", applet archives=" + invocation.get("appletPaths")
                      + ", parameters=" + (params instanceof Map ? ((Map<?, ?>) params).size() : 0);
        System.out.println(text);
        if (GraphicsEnvironment.isHeadless()) {
            System.out.println("Demo applet: no display, so no window");
            return;
        }
        Frame frame = new Frame("Quorvel demonstration applet");
        try {
            frame.add(new Label("Demo applet: greeting=" + greeting));
            frame.setSize(360, 80);
            frame.setVisible(true);
            System.out.println("Demo applet: window shown for " + WINDOW_MILLIS / 1000 + " s");
            Thread.sleep(WINDOW_MILLIS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            frame.dispose();
        }
    }
}
