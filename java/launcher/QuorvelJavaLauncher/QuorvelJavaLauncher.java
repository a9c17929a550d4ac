// The Java side of the application launcher: the native launcher creates a
// Java VM with this archive and the applet archives on the class path and
// calls invokeQuorvelApplet, which loads the applet class from the archives
// it is given, hands it its parameters and starts it.
package QuorvelJavaLauncher;

import java.applet.Applet;
import java.applet.AppletContext;
import java.applet.AppletStub;
import java.io.File;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

@SuppressWarnings("removal")
public final class QuorvelJavaLauncher {
    /** The entry method answered: the applet started. */
    public static final int LAUNCHED = 1;
    /** The entry method answered: the applet could not be started. */
    public static final int FAILED = -1;

    private static volatile Map<String, Object> s_invocation = Collections.emptyMap();
    // Applets stay reachable for the life of the VM, as in a browser page.
    private static final List<Object> s_running = new ArrayList<>();

    private QuorvelJavaLauncher() {}

    /**
     * What the last call of invokeQuorvelApplet was given, read-only, for the
     * hosted applets: "mode", "qxid", "qxdid", "appletClass", "appletPaths"
     * (List of String), "parameters" (Map of String to String), "codeBase",
     * "documentBase" and "parentDirectory".
     */
    public static Map<String, Object> currentInvocation() {
        return s_invocation;
    }

    /**
     * Loads appletClass from the archives in appletPaths, gives it the
     * parameters and starts it. Answers LAUNCHED, or FAILED with the cause on
     * standard error.
     */
    public static int invokeQuorvelApplet(int mode, String qxid, String qxdid, String appletClass,
                                          String[] appletPaths, HashMap<?, ?> parameters,
                                          String codeBase, String documentBase,
                                          String parentDirectory) {
        try {
            Map<String, String> params = copyParameters(parameters);
            List<String> paths = new ArrayList<>();
            if (appletPaths != null)
                for (String p : appletPaths) paths.add(p);
            record(mode, qxid, qxdid, appletClass, paths, params, codeBase, documentBase,
                   parentDirectory);
            if (appletClass == null || appletClass.isEmpty())
                throw new IllegalArgumentException("no applet class");

            ClassLoader loader = new URLClassLoader(toUrls(paths),
                                                    QuorvelJavaLauncher.class.getClassLoader());
            Class<?> type = Class.forName(className(appletClass), false, loader);
            Object instance = type.getDeclaredConstructor().newInstance();
            if (instance instanceof Applet) {
                Applet applet = (Applet) instance;
                applet.setStub(new Stub(applet, params, directoryUrl(codeBase),
                                        directoryUrl(documentBase)));
                applet.init();
                applet.start();
            } else if (instance instanceof Runnable) {
                ((Runnable) instance).run();
            } else {
                throw new IllegalArgumentException(
                    appletClass + " is neither an applet nor a Runnable");
            }
            synchronized (s_running) {
                s_running.add(instance);
            }
            return LAUNCHED;
        } catch (Throwable t) {
            System.err.println("QuorvelJavaLauncher: cannot start " + appletClass + ": " + t);
            t.printStackTrace();
            return FAILED;
        }
    }

    // "com.x.Main.class" as an APPLET tag writes it names the class
    // "com.x.Main"; "com/x/Main" is accepted as well.
    private static String className(String code) {
        String name = code.endsWith(".class") ? code.substring(0, code.length() - 6) : code;
        return name.replace('/', '.');
    }

    private static Map<String, String> copyParameters(HashMap<?, ?> parameters) {
        Map<String, String> copy = new LinkedHashMap<>();
        if (parameters != null)
            for (Map.Entry<?, ?> e : parameters.entrySet())
                copy.put(String.valueOf(e.getKey()),
                         e.getValue() == null ? null : String.valueOf(e.getValue()));
        return Collections.unmodifiableMap(copy);
    }

    private static void record(int mode, String qxid, String qxdid, String appletClass,
                               List<String> paths, Map<String, String> params, String codeBase,
                               String documentBase, String parentDirectory) {
        Map<String, Object> m = new LinkedHashMap<>();
        m.put("mode", mode);
        m.put("qxid", qxid);
        m.put("qxdid", qxdid);
        m.put("appletClass", appletClass);
        m.put("appletPaths", Collections.unmodifiableList(paths));
        m.put("parameters", params);
        m.put("codeBase", codeBase);
        m.put("documentBase", documentBase);
        m.put("parentDirectory", parentDirectory);
        s_invocation = Collections.unmodifiableMap(m);
    }

    private static URL[] toUrls(List<String> paths) throws MalformedURLException {
        URL[] urls = new URL[paths.size()];
        for (int i = 0; i < urls.length; ++i) urls[i] = new File(paths.get(i)).toURI().toURL();
        return urls;
    }

    private static URL directoryUrl(String dir) throws MalformedURLException {
        if (dir == null || dir.isEmpty()) return null;
        return new File(dir).toURI().toURL();
    }

    // What a browser page gives an applet: its parameters and its bases.
    private static final class Stub implements AppletStub {
        private final Applet m_applet;
        private final Map<String, String> m_params;
        private final URL m_codeBase;
        private final URL m_documentBase;

        Stub(Applet applet, Map<String, String> params, URL codeBase, URL documentBase) {
            m_applet = applet;
            m_params = params;
            m_codeBase = codeBase;
            m_documentBase = documentBase;
        }

        @Override
        public boolean isActive() {
            return true;
        }

        @Override
        public URL getDocumentBase() {
            return m_documentBase;
        }

        @Override
        public URL getCodeBase() {
            return m_codeBase;
        }

        @Override
        public String getParameter(String name) {
            return name == null ? null : m_params.get(name);
        }

        @Override
        public AppletContext getAppletContext() {
            return null;
        }

        @Override
        public void appletResize(int width, int height) {
            m_applet.setSize(width, height);
        }
    }
}
