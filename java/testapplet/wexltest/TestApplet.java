// A test applet: records its parameters as its stub answers them (by the
// page's names and in other letter cases), its bases, what its applet
// context does, then what the launcher was given (see Recorder). stop()
// and destroy() are recorded too; it opens no window of its own.
package wexltest;

import java.applet.Applet;
import java.applet.AppletContext;
import java.awt.Image;
import java.awt.MediaTracker;
import java.io.FileWriter;
import java.io.IOException;
import java.net.URL;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.Locale;
import java.util.Map;
import java.util.TreeSet;

@SuppressWarnings("removal")
public class TestApplet extends Applet {
    @Override
    public void init() {
        Map<String, String> extra = new LinkedHashMap<>();
        for (String name : new TreeSet<>(Recorder.parameters().keySet()))
            extra.put("stubParam." + name, getParameter(name));
        for (String name : new TreeSet<>(Recorder.parameters().keySet())) {
            extra.put("lowerParam." + name, getParameter(name.toLowerCase(Locale.ROOT)));
            extra.put("upperParam." + name, getParameter(name.toUpperCase(Locale.ROOT)));
        }
        extra.put("stubCodeBase", String.valueOf(getCodeBase()));
        extra.put("stubDocumentBase", String.valueOf(getDocumentBase()));
        AppletContext context = getAppletContext();
        extra.put("context", String.valueOf(context != null));
        if (context != null) {
            String name = getParameter("name");
            extra.put("contextFindsItself",
                      String.valueOf(name != null && context.getApplet(name.toUpperCase(Locale.ROOT)) == this));
            extra.put("contextApplets", String.valueOf(Collections.list(context.getApplets()).size()));
            context.showStatus("wexltest applet status line");
            String image = getParameter("wexltest.image");
            if (image != null) extra.put("image", imageSize(context, image));
            for (String key : new String[] {"wexltest.document", "wexltest.refused"}) {
                String url = getParameter(key);
                if (url == null) continue;
                try {
                    context.showDocument(new URL(url));
                } catch (java.net.MalformedURLException e) {
                    extra.put(key, "malformed");
                }
            }
        }
        Recorder.run("applet-init", extra);
    }

    private String imageSize(AppletContext context, String url) {
        try {
            Image img = context.getImage(new URL(url));
            MediaTracker tracker = new MediaTracker(this);
            tracker.addImage(img, 0);
            tracker.waitForID(0, 10000);
            return img.getWidth(null) + "x" + img.getHeight(null);
        } catch (Exception e) {
            return "error " + e;
        }
    }

    private void note(String line) {
        String out = getParameter("wexltest.out");
        if (out == null) return;
        try (FileWriter w = new FileWriter(out, true)) {
            w.write(line + "\n");
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    @Override
    public void start() {
        note("appletStart=yes");
        note("appletSize=" + getWidth() + "x" + getHeight());
    }

    @Override
    public void stop() {
        note("appletStop=yes");
    }

    @Override
    public void destroy() {
        note("appletDestroy=yes");
    }
}
