// A test applet that needs no display: a plain Runnable that the launcher
// runs; records what the launcher was given (see Recorder). Also runnable
// as a program.
package wexltest;

import java.util.Map;

public class TestRunnable implements Runnable {
    /** Runs the applet as a program (java -cp), as the benchmark's peer does. */
    public static void main(String[] args) {
        new TestRunnable().run();
    }

    @Override
    public void run() {
        Recorder.run("runnable", Map.of());
    }
}
