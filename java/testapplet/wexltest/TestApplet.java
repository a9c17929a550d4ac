// A test applet: records its parameters as its stub answers them and its
// bases, then what the launcher was given (see Recorder).
package wexltest;

import java.applet.Applet;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.TreeSet;

@SuppressWarnings("removal")
public class TestApplet extends Applet {
    @Override
    public void init() {
        Map<String, String> extra = new LinkedHashMap<>();
        for (String name : new TreeSet<>(Recorder.parameters().keySet()))
            extra.put("stubParam." + name, getParameter(name));
        extra.put("stubCodeBase", String.valueOf(getCodeBase()));
        extra.put("stubDocumentBase", String.valueOf(getDocumentBase()));
        Recorder.run("applet-init", extra);
    }

    @Override
    public void start() {
        String out = getParameter("wexltest.out");
        if (out == null) return;
        try (java.io.FileWriter w = new java.io.FileWriter(out, true)) {
            w.write("appletStart=yes\n");
        } catch (java.io.IOException e) {
            throw new IllegalStateException(e);
        }
    }
}
