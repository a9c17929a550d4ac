// A stand-in Java launcher for tests of the native side: its entry method
// starts nothing and answers the number in the "wexltest.result" parameter,
// so that every kind of entry result can be produced; "throw" makes it throw
// instead of answering.
package QuorvelJavaLauncher;

import java.util.HashMap;

public final class QuorvelJavaLauncher {
    private QuorvelJavaLauncher() {}

    public static int invokeQuorvelApplet(int mode, String qxid, String qxdid, String appletClass,
                                          String[] appletPaths, HashMap<?, ?> parameters,
                                          String codeBase, String documentBase,
                                          String parentDirectory) {
        Object value = parameters == null ? null : parameters.get("wexltest.result");
        if (value != null && value.toString().equals("throw"))
            throw new IllegalStateException("wexltest launcher told to throw");
        return value == null ? 1 : Integer.parseInt(value.toString().trim());
    }
}
