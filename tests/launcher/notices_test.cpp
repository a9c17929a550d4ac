// The launcher's own frames besides the hello answer: the notices around a
// self-upgrade and the replay request, written by the real channel code into
// a pipe that stands in for the extension.
#include "common/frames.h"
#include "common/log_capture.h"
#include "launcher/extension.h"
#include "launcher/linuxapplauncher.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

// Collects what the channel writes to descriptor 1 while it lives.
class CapturedOutput {
public:
    CapturedOutput() {
        fflush(stdout);
        m_saved = dup(1);
        if (pipe(m_pipe) == 0) dup2(m_pipe[1], 1);
    }
    std::string Take() {
        dup2(m_saved, 1);
        close(m_saved);
        close(m_pipe[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(m_pipe[0], buf, sizeof buf)) > 0) out.append(buf, n);
        close(m_pipe[0]);
        return out;
    }

private:
    int m_saved = -1;
    int m_pipe[2] = {-1, -1};
};

// A launcher whose installer step answers as told, so that the notices
// around it can be observed.
class ScriptedUpgradeLauncher : public LinuxAppLaucher {
public:
    ScriptedUpgradeLauncher(CmdLine *cmd, bool result)
        : LinuxAppLaucher(false, cmd), m_result(result) {}
    bool UpgradeImpl(const QXStr &commandText) override {
        EXPECT_TRUE(seen.assign(commandText));
        return m_result;
    }
    QXStr seen;

private:
    bool m_result;
};

std::vector<std::string> Messages(const std::string &out) {
    bool ok = false;
    std::vector<std::string> frames = ParseFrames(out, &ok);
    EXPECT_TRUE(ok);
    return frames;
}

TEST(Notices, UpgradeIsWrappedOnlyWhenStartedByTheExtension) {
    struct Case {
        bool fromExtension;
        bool result;
        std::vector<std::string> frames;
    } cases[] = {
        {false, true, {}},
        {false, false, {}},
        {true,
         true,
         {"{\"message\": \"WEXL_UPGRADE_STARTED\"}", "{\"message\": \"WEXL_UPGRADE_FINISHED\"}"}},
        {true,
         false,
         {"{\"message\": \"WEXL_UPGRADE_STARTED\"}", "{\"message\": \"WEXL_UPGRADE_FAILED\"}"}},
    };
    for (const Case &c : cases) {
        CmdLine cmd;
        ScriptedUpgradeLauncher launcher(&cmd, c.result);
        launcher.SetFromExtension(c.fromExtension);
        CapturedOutput capture;
        bool ok = launcher.RunUpgrade(QXStr("QUJD"));
        std::string out = capture.Take();
        EXPECT_EQ(ok, c.result);
        EXPECT_STREQ(launcher.seen.c_str(), "QUJD");
        EXPECT_EQ(Messages(out), c.frames) << c.fromExtension << c.result;
    }
}

TEST(Notices, ReplayRequestAndNonHello) {
    CmdLine cmd;
    LinuxAppLaucher launcher(false, &cmd);
    CapturedOutput capture;
    EXPECT_TRUE(launcher.RequestReplay());
    EXPECT_FALSE(launcher.HandleExtensionHelloMessage("WEBPAGE_HELLO_WEXL "));
    EXPECT_FALSE(launcher.HandleExtensionHelloMessage(nullptr));
    EXPECT_TRUE(launcher.HandleExtensionHelloMessage("WEBPAGE_HELLO_WEXL"));
    std::vector<std::string> frames = Messages(capture.Take());
    std::vector<std::string> expected = {"{\"message\": \"REPLAY_REQUEST_TO_EXTENSION\"}",
                                         "{\"message\": \"WEXL_HELLO_WEBPAGE\"}"};
    EXPECT_EQ(frames, expected);
}

// The launcher's log lines around the hello, the notices and the replay,
// with their modules and levels; most are above the level the launcher
// writes, so only a log at every level shows them.
TEST(Notices, LogLines) {
    LogCapture log;
    CmdLine cmd;
    ScriptedUpgradeLauncher succeeding(&cmd, true), failing(&cmd, false);
    succeeding.SetFromExtension(true);
    failing.SetFromExtension(true);
    CapturedOutput capture;
    succeeding.HandleExtensionHelloMessage("hello");
    succeeding.HandleExtensionHelloMessage("WEBPAGE_HELLO_WEXL");
    succeeding.RunUpgrade(QXStr("QUJD"));
    failing.RunUpgrade(QXStr("QUJD"));
    succeeding.RequestReplay();
    capture.Take();
    const char *expected[] = {
        "Wexl::AppLauncher.para HandleExtensionHelloMessage Message from Extension = [5 "
        "characters]",
        "Wexl::AppLauncher.para No Hello message from extension",
        "Wexl::AppLauncher.para HandleExtensionHelloMessage Message from Extension = "
        "WEBPAGE_HELLO_WEXL",
        "Wexl::AppLauncher.info Got Hello message from extension",
        "Wexl::AppLauncher.para Sent message to extension",
        "Wexl::AppLauncher.para Upgrade message sent to extension",
        "Wexl::AppLauncher.para Upgrade success message sent to extension",
        "Wexl::AppLauncher.para Upgrade message sent to extension",
        "Wexl::AppLauncher.para Upgrade failed message sent to extension",
        "Wexl::AppLauncher.para Send message to extension for WEXL Switch",
    };
    std::string text = log.text();
    size_t at = 0;
    for (const char *line : expected) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found + strlen(line);
    }
}

// Standard input replaced by a pipe holding `input` (then its end) while
// the object lives.
class FedInput {
public:
    explicit FedInput(const std::string &input) {
        m_saved = dup(0);
        int p[2];
        if (pipe(p) != 0) return;
        // Small inputs only: the whole text fits in the pipe's buffer.
        if (write(p[1], input.data(), input.size()) != (ssize_t)input.size()) return;
        close(p[1]);
        dup2(p[0], 0);
        close(p[0]);
    }
    ~FedInput() {
        dup2(m_saved, 0);
        close(m_saved);
    }

private:
    int m_saved = -1;
};

// Frame reading in this process, with the lines of every level: a message,
// an empty frame (nothing more logged), a non-JSON body, then the end.
TEST(Notices, FrameReadingLogLines) {
    LogCapture log;
    FedInput input(MessageFrame("QUJD") + FrameWithLength(0, "") + Frame("nope"));
    const char *text = GetExtensionMessageText();
    ASSERT_TRUE(text);
    EXPECT_STREQ(text, "QUJD");
    EXPECT_EQ(GetExtensionMessageText(), nullptr);
    EXPECT_EQ(GetExtensionMessageText(), nullptr);
    EXPECT_FALSE(ExtensionInputEnded());
    EXPECT_EQ(GetExtensionMessageText(), nullptr);
    EXPECT_TRUE(ExtensionInputEnded());
    const char *expected[] = {
        "Wexl::ExtensionUtils.debug Read result = 4 ",
        "Wexl::ExtensionUtils.debug Message length = 19 ",
        "Wexl::ExtensionUtils.debug Read result = 19, Message = [19 bytes] ",
        "Wexl::ExtensionUtils.debug Message = [19 bytes] ",
        "Wexl::ExtensionUtils.debug Read result = 4 ",
        "Wexl::ExtensionUtils.debug Read result = 4 ",
        "Wexl::ExtensionUtils.debug Message length = 4 ",
        "Wexl::ExtensionUtils.debug Read result = 4, Message = [4 bytes] ",
        "Wexl::ExtensionUtils.error Error = ",
        "Wexl::ExtensionUtils.debug Read result = 0 ",
        "Wexl::ExtensionUtils.error fread error ",
    };
    std::vector<std::string> lines;
    std::string all = log.text();
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), sizeof expected / sizeof *expected) << all;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << expected[i] << "\n" << all;
}

}  // namespace
