// Writes what a hosted applet received into the file that its
// "wexltest.out" parameter names, and carries out the behaviours that the
// tests ask for through parameters.
package wexltest;

import QuorvelJavaLauncher.QuorvelJavaLauncher;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

final class Recorder {
    private Recorder() {}

    /** The parameters the launcher was given, by name. */
    @SuppressWarnings("unchecked")
    static Map<String, String> parameters() {
        Object p = QuorvelJavaLauncher.currentInvocation().get("parameters");
        return p == null ? Map.of() : (Map<String, String>) p;
    }

    /** Records the launcher's arguments plus `extra` lines, then acts. */
    static void run(String who, Map<String, String> extra) {
        Map<String, String> params = parameters();
        if ("yes".equals(params.get("wexltest.print"))) {
            System.out.println("applet " + who + " writes to System.out");
            System.out.flush();
            System.err.println("applet " + who + " writes to System.err");
            System.err.flush();
        }
        String out = params.get("wexltest.out");
        if (out != null) {
            StringBuilder b = new StringBuilder();
            Map<String, Object> inv = QuorvelJavaLauncher.currentInvocation();
            line(b, "who", who);
            for (String key : new String[] {"mode", "qxid", "qxdid", "appletClass", "codeBase",
                                            "documentBase", "parentDirectory"})
                line(b, key, String.valueOf(inv.get(key)));
            Object paths = inv.get("appletPaths");
            if (paths instanceof List)
                for (Object p : (List<?>) paths) line(b, "appletPath", String.valueOf(p));
            for (Map.Entry<String, String> e : new TreeMap<>(params).entrySet())
                line(b, "param." + e.getKey(), e.getValue());
            line(b, "classPath", System.getProperty("java.class.path"));
            for (Map.Entry<String, String> e : extra.entrySet()) line(b, e.getKey(), e.getValue());
            write(out, b.toString(), false);
        }
        if ("yes".equals(params.get("wexltest.throw")))
            throw new IllegalStateException("wexltest applet told to fail");
        String linger = params.get("wexltest.linger");
        if (linger != null) {
            long ms = Long.parseLong(linger);
            Thread t = new Thread(() -> {
                try {
                    Thread.sleep(ms);
                } catch (InterruptedException e) {
                    return;
                }
                if (out != null) write(out, "lingered=" + ms + "\n", true);
            }, "wexltest-linger");
            t.setDaemon(false);
            t.start();
        }
        if (out != null) write(out, "started=" + who + "\n", true);
        String exit = params.get("wexltest.exit");
        if (exit != null) System.exit(Integer.parseInt(exit));
    }

    private static void line(StringBuilder b, String key, String value) {
        b.append(key).append('=').append(escape(value)).append('\n');
    }

    private static String escape(String s) {
        if (s == null) return "<null>";
        return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r");
    }

    private static void write(String path, String text, boolean append) {
        try (Writer w = new OutputStreamWriter(new FileOutputStream(path, append),
                                               StandardCharsets.UTF_8)) {
            w.write(text);
        } catch (IOException e) {
            throw new IllegalStateException("cannot write " + path, e);
        }
    }
}
