// The launcher's parts loaded on demand, in the real process: a hello maps
// neither the command module (gateway client, OpenSSL) nor the GTK module;
// a command loads the first, a dialog the second; an installation missing
// a module says so in the log and still ends as the stage would.
#include "common/frames.h"
#include "common/home.h"
#include "common/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

const char kHelloAnswer[] = "{\"message\": \"WEXL_HELLO_WEBPAGE\"}";

bool Mentions(const std::string &text, const char *name) {
    return text.find(name) != std::string::npos;
}

// The dynamic loader's own report of every file it maps (LD_DEBUG goes to
// standard error, before and after the launcher points descriptor 1 there).
TEST(LauncherModules, HelloMapsNeitherOpenSslNorGtk) {
    TestHome home;
    LauncherRun hello = RunLauncher(home, MessageFrame("WEBPAGE_HELLO_WEXL"), {"LD_DEBUG=files"});
    EXPECT_EQ(hello.process.status, 0);
    EXPECT_EQ(hello.process.out, FrameWithLength(33, kHelloAnswer));
    ASSERT_TRUE(Mentions(hello.process.err, "libjansson")) << "LD_DEBUG gave no report";
    for (const char *name :
         {"wexl_command.so", "libssl.so", "libcrypto.so", "wexl_dialogs.so", "libgtk-3.so",
          "libgdk-3.so", "wexl_desktop.so", "libsecret-1.so", "libgio-2.0.so"})
        EXPECT_FALSE(Mentions(hello.process.err, name)) << name;

    // An empty command fails validation: the stages need the command module,
    // the dialog the GTK module (no display here, so it is only logged).
    TestHome other;
    LauncherRun command = RunLauncher(other, MessageFrame(""), {"LD_DEBUG=files"});
    EXPECT_EQ(command.process.status, 255);
    for (const char *name : {"wexl_command.so", "libssl.so", "wexl_dialogs.so", "libgtk-3.so"})
        EXPECT_TRUE(Mentions(command.process.err, name)) << name;
    // Outside a GNOME session, and with no proxy asking for credentials,
    // the desktop module (GIO's proxy resolver, libsecret) stays unloaded.
    EXPECT_FALSE(Mentions(command.process.err, "wexl_desktop.so"));
    EXPECT_FALSE(Mentions(command.process.err, "libsecret-1.so"));
    EXPECT_TRUE(command.Has("No display to show message 706"));
}

// A copy of the launcher with its modules, but one, in home/bin.
std::string InstallWithout(const TestHome &home, const char *missing) {
    std::string dir = home.file("bin");
    mkdir(dir.c_str(), 0700);
    std::string build = BuildDir();
    for (const char *name : {"wexllinux", "wexl_command.so", "wexl_dialogs.so"}) {
        if (std::string(name) == missing) continue;
        std::string target = dir + "/" + name;
        WriteFile(target, ReadFile(build + "/" + name));
        chmod(target.c_str(), 0700);
    }
    return dir + "/wexllinux";
}

TEST(LauncherModules, MissingModuleIsLoggedAndTheStageEndsAsWithoutDisplay) {
    struct Case {
        const char *name;
        const char *missing;
        std::string input;
        int status;
        std::vector<std::string> lines;  // in this order
        bool helloAnswered;
    } cases[] = {
        {"no GTK module, bad parameters",
         "wexl_dialogs.so",
         MessageFrame(""),
         255,
         {"Unable to load module ", "/bin/wexl_dialogs.so: ",
          "No display to show message 706: Detected incorrect data from server.   Please retry.",
          "Incorrect parameters from server."},
         false},
        {"no command module, hello",
         "wexl_command.so",
         MessageFrame("WEBPAGE_HELLO_WEXL"),
         0,
         {"Got Hello message from extension", "Hello message from extension handled"},
         true},
        {"no command module, a command",
         "wexl_command.so",
         MessageFrame(""),
         255,
         {"Unable to load module ", "/bin/wexl_command.so: ",
          "No display to show message 704: Detected an internal error.", "Unable to initialize"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        std::string binary = InstallWithout(home, c.missing);
        LauncherRun run = RunLauncherAt(binary, home, c.input);
        EXPECT_EQ(run.process.status, c.status) << run.log << run.process.err;
        EXPECT_EQ(run.process.out, c.helloAnswered ? FrameWithLength(33, kHelloAnswer) : "");
        size_t at = 0;
        for (const std::string &line : c.lines) {
            size_t found = run.log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << run.log;
            at = found + line.size();
        }
        if (c.helloAnswered) {
            EXPECT_FALSE(run.Has("Unable to load module"));
        }
    }
}

}  // namespace
