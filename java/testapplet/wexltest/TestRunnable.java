// A test applet that needs no display: a plain Runnable that the launcher
// runs; records what the launcher was given (see Recorder).
package wexltest;

import java.util.Map;

public class TestRunnable implements Runnable {
    @Override
    public void run() {
        Recorder.run("runnable", Map.of());
    }
}
