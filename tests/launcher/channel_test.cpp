// The real launcher process as a native-messaging host: frames in, frames
// out, exit status and log lines, in a test home of its own.
#include "common/frames.h"
#include "common/home.h"

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

const char kHelloAnswer[] = "{\"message\": \"WEXL_HELLO_WEBPAGE\"}";

// Every byte on standard output must belong to a frame.
std::vector<std::string> Frames(const LauncherRun &run) {
    bool ok = false;
    std::vector<std::string> frames = ParseFrames(run.process.out, &ok);
    EXPECT_TRUE(ok) << "stray bytes on standard output";
    return frames;
}

TEST(ExtensionChannel, HelloIsAnsweredWithOneExactFrame) {
    TestHome home;
    LauncherRun run = RunLauncher(home, MessageFrame("WEBPAGE_HELLO_WEXL"));
    EXPECT_EQ(run.process.status, 0);
    std::string expected = FrameWithLength(33, kHelloAnswer);
    ASSERT_EQ(std::string(kHelloAnswer).size(), 33u);
    EXPECT_EQ(run.process.out, expected);
    EXPECT_TRUE(run.Has("########WEXL Starting #####"));
    EXPECT_TRUE(run.Has("Message from Extension = WEBPAGE_HELLO_WEXL"));
    EXPECT_TRUE(run.Has("Got Hello message from extension"));
    EXPECT_TRUE(run.Has("Hello message from extension handled"));
    // Nothing is validated after a hello.
    EXPECT_FALSE(run.Has("base64 compliant"));
}

TEST(ExtensionChannel, ArgumentsChangeNothing) {
    TestHome home;
    LauncherRun run = RunLauncher(home, MessageFrame("WEBPAGE_HELLO_WEXL"), {},
                                  {"chrome-extension://abcdef/", "--parent-window=0"});
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.out, FrameWithLength(33, kHelloAnswer));
}

// Frames that yield no message start a new cycle; the hello after them is
// still answered exactly once.
TEST(ExtensionChannel, FramesWithoutMessageAreSkipped) {
    struct Case {
        const char *name;
        std::string frame;
        const char *logLine;  // expected once, or null
    } cases[] = {
        {"zero length", FrameWithLength(0, ""), nullptr},
        {"not JSON", Frame("this is not json"), "Error = "},
        {"array", Frame("[]"), nullptr},
        {"no message member", Frame("{\"msg\": \"WEBPAGE_HELLO_WEXL\"}"), nullptr},
        {"message not a string", Frame("{\"message\": 5}"), nullptr},
        {"JSON scalar", Frame("\"WEBPAGE_HELLO_WEXL\""), "Error = "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        LauncherRun run = RunLauncher(home, c.frame + MessageFrame("WEBPAGE_HELLO_WEXL"));
        EXPECT_EQ(run.process.status, 0);
        std::vector<std::string> frames = Frames(run);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], kHelloAnswer);
        if (c.logLine) {
            EXPECT_EQ(run.Count(c.logLine), 1) << run.log;
        }
        EXPECT_EQ(run.Count("Message from Extension"), 1);
    }
}

// A non-JSON body must not reach the log, not even as the parser's quote
// of the offending token.
TEST(ExtensionChannel, ParserErrorDoesNotQuoteTheBody) {
    TestHome home;
    LauncherRun run = RunLauncher(home, Frame("{\"message\": \"U2VjcmV0Q29va2llVmFsdWU"));
    EXPECT_EQ(run.process.status, 0);
    EXPECT_TRUE(run.Has("Error = ")) << run.log;
    EXPECT_EQ(run.log.find("U2VjcmV0Q29va2llVmFsdWU"), std::string::npos) << run.log;
}

TEST(ExtensionChannel, EndOfInputEndsTheProcess) {
    struct Case {
        const char *name;
        std::string input;
    } cases[] = {
        {"nothing at all", ""},
        {"half a length prefix", std::string("\x05\x00", 2)},
        {"body cut short", FrameWithLength(40, "{\"message\": ")},
        {"only empty frames", FrameWithLength(0, "") + FrameWithLength(0, "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        LauncherRun run = RunLauncher(home, c.input);
        EXPECT_FALSE(run.process.timedOut);
        EXPECT_EQ(run.process.status, 0);
        EXPECT_EQ(run.process.out, "");
        EXPECT_EQ(run.Count("No more input from extension. Exiting"), 1) << run.log;
    }
}

TEST(ExtensionChannel, OversizedFrameIsSkippedNotAllocated) {
    TestHome home;
    // Announces 1 MiB + 1 and carries that many bytes: skipped, then the
    // hello that follows is answered.
    std::string big(1024 * 1024 + 1, 'A');
    LauncherRun run = RunLauncher(home, Frame(big) + MessageFrame("WEBPAGE_HELLO_WEXL"));
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.out, FrameWithLength(33, kHelloAnswer));
    EXPECT_EQ(run.Count("exceeds the limit"), 1) << run.log;

    // Announces 4 GiB - 1 and ends: no allocation, the process ends.
    TestHome home2;
    LauncherRun huge = RunLauncher(home2, FrameWithLength(0xFFFFFFFFu, "{\"message\""));
    EXPECT_FALSE(huge.process.timedOut);
    EXPECT_EQ(huge.process.status, 0);
    EXPECT_EQ(huge.Count("exceeds the limit"), 1) << huge.log;
    EXPECT_EQ(huge.Count("No more input from extension. Exiting"), 1);
}

TEST(ExtensionChannel, FrameOfExactlyTheCapIsRead) {
    TestHome home;
    std::string body = "{\"message\": \"WEBPAGE_HELLO_WEXL\"}";
    body.append(1024 * 1024 - body.size(), ' ');
    LauncherRun run = RunLauncher(home, Frame(body));
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.out, FrameWithLength(33, kHelloAnswer));
    EXPECT_FALSE(run.Has("exceeds the limit"));
}

// Texts that are not the hello are commands; these all fail the base64
// check: status 255, no answer, no dialog.
TEST(ExtensionChannel, NearHelloAndMarkerTextsFailTheBase64Check) {
    struct Case {
        const char *text;
        const char *reason;
        const char *logged;  // what the log line shows of the text
    } cases[] = {
        {"webpage_hello_wexl", "should be multiple of 4 bytes", "[18 characters]"},
        {" WEBPAGE_HELLO_WEXL ", "Contains non-base64 character", "[20 characters]"},
        {"WEXLInstallFinished", "should be multiple of 4 bytes", "WEXLInstallFinished"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TestHome home;
        LauncherRun run = RunLauncher(home, MessageFrame(c.text));
        EXPECT_EQ(run.process.status, 255);
        EXPECT_EQ(run.process.out, "");
        EXPECT_TRUE(run.Has(c.reason)) << run.log;
        EXPECT_TRUE(run.Has(std::string("Input param is not base64 compliant. ") + c.logged))
            << run.log;
        EXPECT_FALSE(run.Has("Got Hello message"));
        EXPECT_FALSE(run.Has("message 70")) << "no dialog for a base64 failure";
        EXPECT_FALSE(run.Has("connect after upgrade"));
    }
}

// The marker in another letter case and with blanks around it is still the
// marker; without a saved command it stays the command text (23
// characters) and fails the base64 check.
TEST(ExtensionChannel, ConnectAfterUpgradeWithoutSavedCommand) {
    TestHome home;
    LauncherRun run = RunLauncher(home, MessageFrame("  wexlconnectafterupgrade \t"));
    EXPECT_EQ(run.process.status, 255);
    EXPECT_EQ(run.process.out, "");
    int marker = run.IndexOf("connect after upgrade");
    int connecting = run.IndexOf("Connecting after self upgrade");
    int unreadable = run.IndexOf("Unable to read parameters from file");
    int base64 = run.IndexOf("Base64 encoded message should be multiple of 4 bytes");
    ASSERT_GE(marker, 0) << run.log;
    EXPECT_LT(marker, connecting);
    EXPECT_LT(connecting, unreadable);
    EXPECT_LT(unreadable, base64);
    EXPECT_TRUE(run.Has("Input param is not base64 compliant."));
}

TEST(ExtensionChannel, EmptyMessageFailsValidationWithDialog706) {
    TestHome home;
    LauncherRun run = RunLauncher(home, MessageFrame(""));
    EXPECT_EQ(run.process.status, 255);
    EXPECT_EQ(run.process.out, "");
    EXPECT_TRUE(run.Has("Input param is base64 compliant")) << run.log;
    EXPECT_TRUE(run.Has("Invalid 'AppAction' present in the input = "));
    // Without a display the dialog is logged with its code and text, and
    // the process goes on to its log line and status.
    // The text's line breaks are flattened so the whole text is one line.
    int dialog = run.IndexOf(
        "No display to show message 706: Detected incorrect data from server.   Please retry. If "
        "the issue persists, contact your administrator");
    int line = run.IndexOf("Incorrect parameters from server.");
    ASSERT_GE(dialog, 0) << run.log;
    EXPECT_LT(dialog, line);
}

TEST(ExtensionChannel, UnreachableDisplayDoesNotBlockOrKill) {
    TestHome home;
    LauncherRun run = RunLauncher(home, MessageFrame(""), {"DISPLAY=:31999"});
    EXPECT_FALSE(run.process.timedOut);
    EXPECT_EQ(run.process.status, 255);
    // GTK's own complaint goes to standard error, never into the channel.
    EXPECT_EQ(run.process.out, "");
    EXPECT_TRUE(run.Has("No display to show message 706")) << run.log;
    EXPECT_TRUE(run.Has("Incorrect parameters from server."));
}

}  // namespace
