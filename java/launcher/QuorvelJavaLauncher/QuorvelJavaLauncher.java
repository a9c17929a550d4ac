// The Java side of the application launcher: the native launcher creates a
// Java VM with this archive and the applet archives on the class path and
// calls invokeQuorvelApplet, which loads the applet class from the archives
// it is given, hands it its parameters and starts it. An applet gets what
// the browsers' Java plug-in gave it: parameters looked up ignoring case, an
// applet context, and a window of the page's size when it opens none itself.
package QuorvelJavaLauncher;

import java.applet.Applet;
import java.applet.AppletContext;
import java.applet.AppletStub;
import java.applet.AudioClip;
import java.awt.Dimension;
import java.awt.Frame;
import java.awt.Image;
import java.awt.Toolkit;
import java.awt.Window;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Enumeration;
import java.util.HashMap;
import java.util.IdentityHashMap;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

@SuppressWarnings("removal")
public final class QuorvelJavaLauncher {
    /** The entry method answered: the applet started. */
    public static final int LAUNCHED = 1;
    /** The entry method answered: the applet could not be started. */
    public static final int FAILED = -1;

    /** Size of an applet window when the page gives none that is usable. */
    static final int DEFAULT_WIDTH = 400;
    static final int DEFAULT_HEIGHT = 300;
    /** Largest applet window side that a page can ask for. */
    static final int MAX_SIDE = 4096;
    /** How long threads an applet left behind may run after its last window closed. */
    static final long CLOSE_GRACE_MILLIS = 3000;

    private static volatile Map<String, Object> s_invocation = Collections.emptyMap();
    // Applets stay reachable for the life of the VM, as in a browser page.
    private static final List<Object> s_running = new ArrayList<>();
    // The hosted applets and the names their pages gave them.
    private static final Map<Applet, String> s_applets =
        Collections.synchronizedMap(new LinkedHashMap<>());
    private static final Context s_context = new Context();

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
                host((Applet) instance, params, appletClass, codeBase, documentBase);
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

    // As the plug-in did: the applet sits in its page's area (here a frame
    // of the page's width and height) before init, is started, and the frame
    // is shown unless the applet has shown a window of its own by then.
    // Closing the frame stops and destroys the applet; when no window is
    // left, the VM (and the process) can end.
    private static void host(Applet applet, Map<String, String> params, String appletClass,
                             String codeBase, String documentBase) throws MalformedURLException {
        Stub stub = new Stub(applet, params, directoryUrl(codeBase), directoryUrl(documentBase));
        String name = stub.getParameter("name");
        s_applets.put(applet, name == null ? "" : name);
        applet.setStub(stub);
        Dimension size = new Dimension(side(stub.getParameter("width"), DEFAULT_WIDTH),
                                       side(stub.getParameter("height"), DEFAULT_HEIGHT));
        Set<Window> before = Collections.newSetFromMap(new IdentityHashMap<>());
        for (Window w : Window.getWindows())
            if (w.isShowing()) before.add(w);
        Frame frame = new Frame(name != null && !name.isEmpty() ? name : className(appletClass));
        applet.setPreferredSize(size);
        applet.setSize(size);
        frame.add(applet);
        applet.init();
        applet.start();
        for (Window w : Window.getWindows()) {
            if (w != frame && w.isShowing() && !before.contains(w)) {
                System.err.println("QuorvelJavaLauncher: " + className(appletClass)
                                   + " shows a window of its own");
                return;
            }
        }
        frame.addWindowListener(new WindowAdapter() {
            @Override
            public void windowClosing(WindowEvent e) {
                try {
                    applet.stop();
                    applet.destroy();
                } catch (Throwable t) {
                    System.err.println("QuorvelJavaLauncher: applet failed to stop: " + t);
                } finally {
                    s_applets.remove(applet);
                    frame.dispose();
                    endWhenNoWindowIsLeft();
                }
            }
        });
        frame.pack();
        frame.setLocationByPlatform(true);
        frame.setVisible(true);
    }

    // Like a browser closing the page: once the user has closed the last
    // window, threads the applet left behind do not keep the process. The
    // VM normally ends by itself first; this only acts after a grace period.
    private static void endWhenNoWindowIsLeft() {
        Thread closer = new Thread(() -> {
            try {
                Thread.sleep(CLOSE_GRACE_MILLIS);
            } catch (InterruptedException e) {
                return;
            }
            if (!s_applets.isEmpty()) return;
            for (Window w : Window.getWindows())
                if (w.isDisplayable()) return;
            System.err.println("QuorvelJavaLauncher: no window is left; ending the applet");
            System.exit(0);
        }, "QuorvelJavaLauncher-closer");
        closer.setDaemon(true);
        closer.start();
    }

    // A width or height attribute: a positive number of pixels, bounded.
    static int side(String value, int fallback) {
        if (value == null) return fallback;
        String digits = value.trim();
        if (digits.isEmpty() || digits.length() > 6 || !digits.chars().allMatch(Character::isDigit))
            return fallback;
        int n = Integer.parseInt(digits);
        return n < 1 ? fallback : Math.min(n, MAX_SIDE);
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

        // Browsers matched parameter names ignoring case; the page's exact
        // spelling wins when it has several.
        @Override
        public String getParameter(String name) {
            if (name == null) return null;
            String exact = m_params.get(name);
            if (exact != null || m_params.containsKey(name)) return exact;
            for (Map.Entry<String, String> e : m_params.entrySet())
                if (e.getKey().equalsIgnoreCase(name)) return e.getValue();
            return null;
        }

        @Override
        public AppletContext getAppletContext() {
            return s_context;
        }

        @Override
        public void appletResize(int width, int height) {
            m_applet.setSize(width, height);
        }
    }

    // The page around the applets: the browser's status line is standard
    // error, documents open in the desktop's browser (http and https only),
    // images and sounds come from the URLs the applet names.
    static final class Context implements AppletContext {
        private final Map<String, InputStream> m_streams =
            Collections.synchronizedMap(new LinkedHashMap<>());

        @Override
        public AudioClip getAudioClip(URL url) {
            return url == null ? null : Applet.newAudioClip(url);
        }

        @Override
        public Image getImage(URL url) {
            return url == null ? null : Toolkit.getDefaultToolkit().createImage(url);
        }

        @Override
        public Applet getApplet(String name) {
            if (name == null) return null;
            synchronized (s_applets) {
                for (Map.Entry<Applet, String> e : s_applets.entrySet())
                    if (e.getValue().equalsIgnoreCase(name)) return e.getKey();
            }
            return null;
        }

        @Override
        public Enumeration<Applet> getApplets() {
            synchronized (s_applets) {
                return Collections.enumeration(new ArrayList<>(s_applets.keySet()));
            }
        }

        @Override
        public void showDocument(URL url) {
            showDocument(url, "_self");
        }

        @Override
        public void showDocument(URL url, String target) {
            String scheme = url == null ? "" : url.getProtocol().toLowerCase(Locale.ROOT);
            if (!scheme.equals("http") && !scheme.equals("https")) {
                System.err.println("QuorvelJavaLauncher: showDocument refused for " + url);
                return;
            }
            try {
                // The process's standard output and error never lead to the
                // extension: xdg-open may write to them.
                new ProcessBuilder("xdg-open", url.toExternalForm())
                    .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                    .redirectOutput(ProcessBuilder.Redirect.INHERIT)
                    .redirectError(ProcessBuilder.Redirect.INHERIT)
                    .start();
            } catch (IOException e) {
                System.err.println("QuorvelJavaLauncher: cannot open " + url + ": " + e);
            }
        }

        @Override
        public void showStatus(String status) {
            System.err.println("Applet status: " + status);
        }

        @Override
        public void setStream(String key, InputStream stream) throws IOException {
            if (key == null) return;
            if (stream == null)
                m_streams.remove(key);
            else
                m_streams.put(key, stream);
        }

        @Override
        public InputStream getStream(String key) {
            return key == null ? null : m_streams.get(key);
        }

        @Override
        public Iterator<String> getStreamKeys() {
            synchronized (m_streams) {
                return new ArrayList<>(m_streams.keySet()).iterator();
            }
        }
    }
}
