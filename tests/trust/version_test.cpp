// Version comparison, the version file and the upgrade decision.
#include "trust/version.h"

#include "launcher/cmdline.h"
#include "launcher/linuxapplauncher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/home.h"

namespace {

TEST(CompareVersion, Table) {
    struct {
        const char *client, *server;
        int result;
    } cases[] = {
        {"9.1.4", "9.1.4", 0},
        {"9.1", "9.1.4", -1},
        {"9.1.10", "9.1.9", 1},
        {"9..1", "9.1", 0},
        {"09.1", "9.1", 0},
        {"22.1.3", "22.2.1", -1},
        {"22.10", "22.9.9", 1},
        // A missing component counts as 0.
        {"9.1.4.0", "9.1.4", 0},
        {"9.1", "9.1.0", 0},
        {"9.1.4", "9.1.4.1", -1},
        {"9.1.4.1", "9.1.4", 1},
        {"9.1.4.0.0.1", "9.1.4", 1},
        {"", "9.1.4", -1},
        {"9.1.4", "", 1},
        {"9, 1 ,4", "9.1.4", 0},
        // Components are unsigned 64-bit numbers.
        {"18446744073709551615", "18446744073709551614", 1},
        // A character that is neither digit nor separator, on either side:
        // the texts do not line up, and the comparison ends.
        {"9.a", "9.\t", -1},
        {"x", "y", -1},
        {"9.1a", "9.1", -1},
        {"9.1", "9.1-rc", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(qxCompareVersion(c.client, c.server), c.result) << c.client << " vs " << c.server;
}

// A launcher in a working directory of its own holding version.ini.
class VersionFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(m_oldCwd, sizeof m_oldCwd), nullptr);
        ASSERT_EQ(chdir(m_home.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(m_oldCwd), 0); }
    void WriteVersionFile(const std::string &text) { wexltest::WriteFile("version.ini", text); }

    wexltest::TestHome m_home;
    char m_oldCwd[4096];
};

TEST_F(VersionFileTest, ReadsOnlyTheExactKeyOnTheFirstLine) {
    struct {
        const char *file;
        bool ok;
        const char *version;
    } cases[] = {
        {"WEXL version= 9.1.4 \nother=1\n", true, "9.1.4"},
        {"WEXL version=22.1\r\n", true, "22.1"},
        {"WEXL version=9=1\n", true, "9=1"},
        {"WEXL version =9.1.4\n", false, ""},  // the blank belongs to the key
        {"version=9.1.4\n", false, ""},
        {" WEXL version=9.1.4\n", false, ""},
        {"WEXL version 9.1.4\n", false, ""},  // no "="
        {"WEXL version=   \n", false, ""},
        {"", false, ""},
    };
    CmdLine cmd;
    LinuxAppLaucher launcher(false, &cmd);
    for (auto &c : cases) {
        WriteVersionFile(c.file);
        QXStr out("stale");
        EXPECT_EQ(launcher.GetClientVersion(out), c.ok) << c.file;
        EXPECT_STREQ(out.c_str(), c.version) << c.file;
    }
    unlink("version.ini");
    QXStr out;
    EXPECT_FALSE(launcher.GetClientVersion(out));
    // A FIFO in its place is not read (nor waited on); neither is a
    // directory or a file far larger than a version line.
    ASSERT_EQ(mkfifo("version.ini", 0600), 0);
    EXPECT_FALSE(launcher.GetClientVersion(out));
    unlink("version.ini");
    ASSERT_EQ(mkdir("version.ini", 0700), 0);
    EXPECT_FALSE(launcher.GetClientVersion(out));
    rmdir("version.ini");
    WriteVersionFile("WEXL version=9.1.4\n" + std::string(128 * 1024, '#'));
    EXPECT_FALSE(launcher.GetClientVersion(out));
    unlink("version.ini");
}

TEST_F(VersionFileTest, UpgradeDecision) {
    struct {
        const char *file;
        const char *server;
        bool upgrade;
    } cases[] = {
        {"WEXL version=9.1.4\n", "9.1.5", true},
        {"WEXL version=9.1.4\n", "9.1.4", false},
        {"WEXL version=9.2\n", "9.1.9", false},
        // Four-part versions: newer is newer, and trailing zeros change nothing.
        {"WEXL version=9.1.4\n", "9.1.4.1", true},
        {"WEXL version=9.1.4.1\n", "9.1.4.1", false},
        {"WEXL version=9.1.4.1\n", "9.1.4", false},
        {"WEXL version=9.1\n", "9.1.0", false},
        {"WEXL version=9.1.4\n", "", false},
        {"WEXL version =9.1.4\n", "9.1.4", true},
        {nullptr, "9.1.4", true},
        {nullptr, "", true},
    };
    for (auto &c : cases) {
        if (c.file)
            WriteVersionFile(c.file);
        else
            unlink("version.ini");
        CmdLine cmd;
        cmd.AddToken("ServerVersion", true);
        cmd.AddToken(c.server, false);
        LinuxAppLaucher launcher(false, &cmd);
        EXPECT_EQ(launcher.NeedUpgrade(), c.upgrade) << (c.file ? c.file : "(no file)") << c.server;
    }
}

TEST(LaunchToken, NeverStopsALaunch) {
    for (const char *action : {"Start", "stop", "Uninstall", "SetTivCookie", "other"}) {
        CmdLine cmd;
        cmd.AddToken("AppAction", true);
        cmd.AddToken(action, false);
        LinuxAppLaucher launcher(false, &cmd);
        EXPECT_TRUE(launcher.IsAppLaunchTokenExpired()) << action;
    }
}

}  // namespace
