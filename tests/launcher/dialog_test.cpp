// The message dialogs in real GTK windows on a private X server: what the
// user sees, and the three ways to close a dialog (OK, Cancel, the window's
// close control) with their log lines, in the real launcher process and in
// this process for the OK-only variant.
//
// What is checked mechanically: the window belongs to the launcher process
// (_NET_WM_PID), its size, that the screenshot of its area is not uniform
// (text and buttons drawn), the response lines in the log, the exit status
// and that the process goes on after the dialog. Whether the right words are
// drawn is not machine-checked (no OCR here); the screenshot is kept in the
// build tree for a person to look at.
#include "common/frames.h"
#include "common/home.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/xvfb.h"
#include "launcher/dialogs.h"
#include "support/log.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

Xvfb *g_x = nullptr;

long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The launcher in the background with `input` on its standard input, in
// `home`, on the private display; its standard output goes to
// home/stdout.bin, its standard error to home/stdio.txt (or is closed, as
// a host started without one has it). Answers the pid.
int StartLauncher(const TestHome &home, const std::string &input,
                  const std::vector<std::string> &extraEnv = {}, bool closeStderr = false) {
    WriteFile(home.file("input.bin"), input);
    std::vector<std::string> env = home.env();
    env.push_back(g_x->env());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");  // see RunLauncher
    for (const std::string &e : extraEnv) env.push_back(e);
    return StartBackground(
        {"/bin/sh", "-c",
         std::string("cd \"$1\" && exec \"$0\" < \"$2\" > \"$3\"") + (closeStderr ? " 2>&-" : ""),
         LauncherBinary(), home.path(), home.file("input.bin"), home.file("stdout.bin")},
        env, home.file("stdio.txt"));
}

// Exit status, or -1 when the process did not end in time (it is killed).
int WaitExit(int pid, int timeoutMs) {
    long deadline = NowMs() + timeoutMs;
    while (NowMs() < deadline) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        usleep(50000);
    }
    StopBackground(pid);
    return -1;
}

class DialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!g_x) g_x = new Xvfb();
    }
    void SetUp() override { ASSERT_TRUE(g_x->ok()) << "Xvfb did not start"; }
};

TEST_F(DialogTest, DialogIsDrawnAndOkClosesIt) {
    TestHome home;
    // GLib prints debug messages on standard output: they must not reach the
    // channel.
    int pid = StartLauncher(home, MessageFrame(""), {"G_MESSAGES_DEBUG=all"});  // message 706
    ASSERT_GT(pid, 0);
    std::vector<std::string> windows = g_x->WaitForWindows(pid, 15000);
    ASSERT_EQ(windows.size(), 1u) << "one dialog, the parent stays hidden";
    int width = 0, height = 0;
    ASSERT_TRUE(g_x->Geometry(windows[0], &width, &height));
    // The longer line of the 706 text makes the dialog wide.
    EXPECT_GT(width, 350);
    EXPECT_GT(height, 80);

    std::string shot = std::string(BuildDir()) + "/tests/launcher_dialog_706.png";
    ASSERT_TRUE(g_x->Screenshot(shot));
    int colours = 0;
    double deviation = 0;
    ASSERT_TRUE(ImageStats(shot, 0, 0, width, height, &colours, &deviation));
    // Anti-aliased text on a light background gives many shades.
    EXPECT_GT(colours, 20);
    EXPECT_GT(deviation, 0.05);
    // The rest of the screen is empty: nothing but the dialog is shown.
    ASSERT_TRUE(ImageStats(shot, 0, height + 10, 1024, 768 - height - 10, &colours, &deviation));
    EXPECT_EQ(colours, 1);

    // The log line of the failed stage waits for the dialog.
    EXPECT_EQ(ReadFile(home.file("wexl.log")).find("Incorrect parameters"), std::string::npos);
    g_x->Click(windows[0], width * 3 / 4, height - 16);  // OK is on the right
    EXPECT_EQ(WaitExit(pid, 15000), 255);
    std::vector<std::string> lines = Lines(ReadFile(home.file("wexl.log")));
    int run = -1, ok = -1, after = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Dialog run = -5 ") != std::string::npos) run = (int)i;
        if (lines[i].find("Dialog run = GTK_RESPONSE_OK") != std::string::npos) ok = (int)i;
        if (lines[i].find("Incorrect parameters from server.") != std::string::npos) after = (int)i;
    }
    ASSERT_GE(run, 0) << ReadFile(home.file("wexl.log"));
    EXPECT_LT(run, ok);
    EXPECT_LT(ok, after);
    EXPECT_EQ(ReadFile(home.file("stdout.bin")), "");
    EXPECT_NE(ReadFile(home.file("stdio.txt")).find("-DEBUG"), std::string::npos)
        << "GLib's debug output should have been written (to standard error)";
}

// A host started with standard error closed: descriptor 1 must still not
// be the channel, or GLib's debug lines (written to standard output) would
// land in the browser's frames.
TEST_F(DialogTest, WithoutStandardErrorNothingReachesTheChannel) {
    TestHome home;
    int pid = StartLauncher(home, MessageFrame(""), {"G_MESSAGES_DEBUG=all"}, true);
    ASSERT_GT(pid, 0);
    std::vector<std::string> windows = g_x->WaitForWindows(pid, 15000);
    ASSERT_EQ(windows.size(), 1u) << ReadFile(home.file("wexl.log"));
    int width = 0, height = 0;
    ASSERT_TRUE(g_x->Geometry(windows[0], &width, &height));
    g_x->Click(windows[0], width * 3 / 4, height - 16);
    EXPECT_EQ(WaitExit(pid, 15000), 255);
    EXPECT_EQ(ReadFile(home.file("stdout.bin")), "");
    std::string log = ReadFile(home.file("wexl.log"));
    EXPECT_NE(log.find("Dialog run = GTK_RESPONSE_OK"), std::string::npos) << log;
    EXPECT_NE(log.find("Incorrect parameters from server."), std::string::npos);
}

TEST_F(DialogTest, CancelAndCloseControlCloseTheDialogToo) {
    struct Case {
        const char *name;
        const char *idLine;
        const char *nameLine;
        bool cancel;  // else the close control
    } cases[] = {
        {"Cancel button", "Dialog run = -6 ", "Dialog run = GTK_RESPONSE_CANCEL", true},
        {"close control", "Dialog run = -4 ", "Dialog run = GTK_RESPONSE_DELETE_EVENT", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        int pid = StartLauncher(home, MessageFrame(""));
        ASSERT_GT(pid, 0);
        std::vector<std::string> windows = g_x->WaitForWindows(pid, 15000);
        ASSERT_EQ(windows.size(), 1u)
            << ReadFile(home.file("wexl.log")) << ReadFile(home.file("stdio.txt"))
            << g_x->Xdotool({"search", "--name", ""});
        int width = 0, height = 0;
        ASSERT_TRUE(g_x->Geometry(windows[0], &width, &height));
        if (c.cancel)
            g_x->Click(windows[0], width / 4, height - 16);
        else
            ASSERT_TRUE(g_x->RequestClose(windows[0]));
        EXPECT_EQ(WaitExit(pid, 15000), 255);
        std::string log = ReadFile(home.file("wexl.log"));
        EXPECT_NE(log.find(c.idLine), std::string::npos) << log;
        EXPECT_NE(log.find(c.nameLine), std::string::npos) << log;
        // The caller goes on exactly as after OK.
        EXPECT_NE(log.find("Incorrect parameters from server."), std::string::npos);
        EXPECT_EQ(log.find("GTK_RESPONSE_OK"), std::string::npos);
    }
}

// Buttons argument 1: OK alone, across the whole button row; a click where
// Cancel would be is an OK. Shown from this process.
TEST_F(DialogTest, OkOnlyDialog) {
    setenv("DISPLAY", g_x->display().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    std::string logPath = std::string(getenv("HOME")) + "/wexl.log";
    unlink(logPath.c_str());
    QXLog *log = QXLogCreate("Quorvel", "WEXLLinux", "wexl");
    QXLogSetDefault(log);
    QXLogSetLevel(log, QXLOG_INFO);
    ASSERT_GE(QXLogOpen(log), 0);

    bool clicked = false;
    std::thread user([&] {
        std::vector<std::string> windows = g_x->WaitForWindows(getpid(), 15000);
        if (windows.size() != 1) return;
        int width = 0, height = 0;
        if (!g_x->Geometry(windows[0], &width, &height)) return;
        g_x->Screenshot(std::string(BuildDir()) + "/tests/launcher_dialog_703.png");
        g_x->Click(windows[0], width / 4, height - 16);
        clicked = true;
    });
    EXPECT_TRUE(ShowMessageDialog(703, 3, kButtonsOk));
    user.join();
    EXPECT_TRUE(clicked);
    std::string text = ReadFile(logPath);
    EXPECT_NE(text.find("Dialog run = GTK_RESPONSE_OK"), std::string::npos) << text;
    EXPECT_EQ(text.find("GTK_RESPONSE_CANCEL"), std::string::npos);
    QXLogSetDefault(nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    ReexecUnderNssWrapper(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    delete g_x;
    RemoveReexecHome();
    return rc;
}
