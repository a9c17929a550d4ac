// The real launcher against a gateway that tries to hurt it: pages that name
// files outside the applets folder, carry line breaks or thousands of
// archives, answers that announce half a gigabyte, pages built to make the
// scanner slow, and session values that must stay out of the log. Each run
// checks what the user would notice: files, memory, time and the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "common/frames.h"
#include "common/home.h"
#include "common/scripted_peer.h"
#include "common/nginx_gateway.h"
#include "common/tree.h"

using namespace wexltest;

namespace {

const char kJar[] = "PK the real Java launcher archive of the test";

class HostileGatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_gw = new ScriptedPeer(ScriptedPeer::Options::Gateway());
        ASSERT_TRUE(s_gw->ok());
    }
    static void TearDownTestSuite() {
        delete s_gw;
        s_gw = nullptr;
    }
    void SetUp() override {
        s_gw->clearRoutes();
        s_gw->route("/zarn-cached/wexl/QuorvelJavaLauncher.jar", PeerAnswer::Page(kJar));
        s_gw->route("/apps/", PeerAnswer::Page("gateway content"));
        WriteFile(m_home.file(".bashrc"), "the user's own shell settings\n");
        WriteFile(m_home.file("version.ini"), "WEXL version=9.1.4\n");
    }

    static std::string AppletPage(const std::string &archive, const std::string &extra = "") {
        return "<applet code=\"com.q.Main.class\" archive=\"" + archive +
               "\" codebase=\"/apps/,+x\"><param name=\"QuorvelJavaLauncher\" value=\"" +
               Sha256Hex(kJar) + "\">" + extra + "</applet>";
    }
    KeyValues Command(const std::string &action, const std::string &appId,
                      const std::string &tokens = "DSID=dsidSecretValue77") {
        return With(GatewayCommand(action, appId, "/page/wexlparams.cgi?app=" + appId, s_gw->host(),
                                   s_gw->certMd5()),
                    "ServerTokens", tokens);
    }
    LauncherRun Run(const KeyValues &command) {
        unlink(m_home.file("wexl.log").c_str());  // each run's lines alone
        // No Java runtime: a launch ends after the downloads (711).
        return RunLauncher(m_home, MessageFrame(EncodeCommand(command)),
                           {"JAVA_HOME=" + m_home.file("no-java")});
    }
    // Everything in the home the launcher may not touch: all but what it
    // writes itself (log, launcher archive, applets folder) and the cache
    // GTK keeps when a dialog is attempted.
    std::map<std::string, std::string> Outside() {
        return TreeSnapshot(m_home.path(),
                            {"applets", "wexl.log", "QuorvelJavaLauncher.jar", ".cache"});
    }

    static ScriptedPeer *s_gw;
    TestHome m_home;
};

ScriptedPeer *HostileGatewayTest::s_gw = nullptr;

// Archive attributes that used to replace files in the working directory
// (the home here; the install folder when installed) or inject headers.
TEST_F(HostileGatewayTest, PagesCannotWriteOutsideTheAppletsFolder) {
    struct {
        const char *name;
        std::string archive;
    } cases[] = {
        {"file then its name as a folder", "d/.bashrc/x,d/.bashrc"},
        {"the launcher archive's name", "QuorvelJavaLauncher.jar/x,QuorvelJavaLauncher.jar"},
        {"the log's name", "z/wexl.log/x,z/wexl.log"},
        {"a file of the home's name", "q/.bashrc"},
        {"climbing out", "../../.bashrc,a/../../../.bashrc"},
        {"line breaks", "a.jar\r\nX-Injected: yes,b\n.jar,c\x01.jar"},
    };
    for (auto &c : cases) {
        s_gw->route("/page/",
                    PeerAnswer::Page(AppletPage(c.archive),
                                     {"QXID=qxidValue01; path=/", "QXDID=qxdidValue02; path=/"}));
        size_t before = s_gw->requests().size();
        auto outside = Outside();
        LauncherRun run = Run(Command("Start", "JGPM"));
        EXPECT_EQ(run.process.signal, 0) << c.name;
        EXPECT_FALSE(run.process.timedOut) << c.name;
        EXPECT_EQ(TreeChanges(outside, Outside()), std::vector<std::string>()) << c.name;
        // The launcher archive that passed its check is the one in place.
        EXPECT_EQ(ReadFile(m_home.file("QuorvelJavaLauncher.jar")), kJar) << c.name;
        // The log is the launcher's own, never gateway content.
        EXPECT_EQ(run.log.find("gateway content"), std::string::npos) << c.name;
        EXPECT_TRUE(run.Has("DownloadApplets()")) << c.name << "\n" << run.log;
        auto requests = s_gw->requests();
        for (size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].find("X-Injected"), std::string::npos) << requests[i];
            EXPECT_EQ(requests[i].find('\x01'), std::string::npos) << c.name;
        }
        for (const auto &entry : TreeSnapshot(m_home.file("applets")))
            EXPECT_EQ(entry.first.find_first_of("\r\n\x01"), std::string::npos) << entry.first;
        for (const std::string &name : ListDir(m_home.path()))
            EXPECT_EQ(name.find("wexl-download"), std::string::npos) << name;
    }
    // Entries refused for their bytes are neither fetched nor put on the
    // class path.
    LauncherRun run = Run(Command("Start", "JGPM"));
    EXPECT_TRUE(run.Has("DownloadApplets()  refused archive entry")) << run.log;
    EXPECT_FALSE(run.Has("X-Injected"));
}

TEST_F(HostileGatewayTest, OnePageCannotMakeThousandsOfRequests) {
    std::string archive = "a.jar";
    for (int i = 0; i < 2000; ++i) archive += ",";
    s_gw->route("/page/", PeerAnswer::Page(AppletPage(archive)));
    size_t before = s_gw->requests().size();
    LauncherRun run = Run(Command("Start", "JGPM"));
    EXPECT_EQ(run.process.status, 255);
    EXPECT_TRUE(run.Has("Applet archive names 2001 entries, more than 256: not launched"))
        << run.log;
    EXPECT_EQ(s_gw->requests().size() - before, 1u);  // the page alone

    // 256 entries are still a page that launches.
    archive = "a.jar";
    for (int i = 1; i < 256; ++i) archive += ",a" + std::to_string(i) + ".jar";
    s_gw->route("/page/", PeerAnswer::Page(AppletPage(archive)));
    run = Run(Command("Start", "JGPM"));
    EXPECT_FALSE(run.Has("more than 256")) << run.log;
    EXPECT_EQ(run.Count("DownloadApplets()  downloaded file"), 256);
}

// Answers and pages that cost the old launcher gigabytes or minutes. The
// bounds leave room for the sanitizer build; the faults were far beyond.
TEST_F(HostileGatewayTest, MemoryAndTimeStayBounded) {
    std::string packed = "<applet ";
    for (int i = 0; i < 20000; ++i) packed += "x=\"v\"";
    packed += " code=\"A.class\"><param name=\"QuorvelJavaLauncher\" value=\"0\">";
    std::string params = AppletPage("a.jar");
    for (int i = 0; i < 100000; ++i) params += "<param name=p" + std::to_string(i) + " value=v>";
    std::string slashes =
        "<PARAM NAME=\"Parameter1\" value=\"startapp=C:" + std::string(1600000, '\\') + "a.exe;\">";
    struct {
        const char *name;
        const char *action, *app;
        PeerAnswer answer;
        long maxRssMb;
        long maxMs;
    } cases[] = {
        {"announced 512 MiB, sent 300 bytes", "Start", "JGPM",
         PeerAnswer::LyingLength(536870912L, 300), 160, 10000},
        {"attributes packed without blanks", "Start", "JGPM", PeerAnswer::Page(packed), 200, 10000},
        {"100 000 lower-case parameters", "Start", "JGPM", PeerAnswer::Page(params), 300, 15000},
        {"a Parameter1 of 1.6 MB of backslashes", "Uninstall", "nlk", PeerAnswer::Page(slashes),
         200, 10000},
    };
    for (auto &c : cases) {
        s_gw->route("/page/", c.answer);
        LauncherRun run = Run(Command(c.action, c.app));
        EXPECT_EQ(run.process.signal, 0) << c.name;
        EXPECT_FALSE(run.process.timedOut) << c.name;
        EXPECT_LT(run.process.maxRssKb / 1024, c.maxRssMb) << c.name;
        EXPECT_LT(run.process.elapsedMs, c.maxMs) << c.name;
    }
}

// A download cut short is written as it arrives, so it must leave neither
// its temporary file nor anything at its final place.
TEST_F(HostileGatewayTest, CutDownloadLeavesNothingBehind) {
    s_gw->route("/page/", PeerAnswer::Page(AppletPage("a.jar")));
    s_gw->route("/zarn-cached/wexl/QuorvelJavaLauncher.jar",
                PeerAnswer::LyingLength(1 << 20, 70000));
    auto before = TreeSnapshot(m_home.path(), {"wexl.log"});
    LauncherRun run = Run(Command("Start", "JGPM"));
    EXPECT_EQ(run.process.status, 255);
    EXPECT_TRUE(run.Has("getResponse failed from /zarn-cached/wexl/QuorvelJavaLauncher.jar"))
        << run.log;
    EXPECT_EQ(TreeChanges(before, TreeSnapshot(m_home.path(), {"wexl.log"})),
              std::vector<std::string>());
}

// Session values that the command, the cookie jar and the page carry never
// appear in the log, whatever characters surround them or they contain.
TEST_F(HostileGatewayTest, SessionValuesNeverReachTheLog) {
    const std::string qxid = "Qx+9xQ/LEAKtoken,1";
    const std::string qxdid = "Dd/ee+ffSECRET";
    const std::string dsid = "dsidSecretValue77";
    std::string page = AppletPage("a.jar",
                                  "<param name=\"p\" value=\"first\">"
                                  "<param name=\"p\" value=\"seen " +
                                      qxid + " here\">");
    s_gw->route("/page/", PeerAnswer::Page(page, {"QXID=" + qxid + "; path=/", "QXDID=" + qxdid}));
    LauncherRun run = Run(Command("Start", "JGPM", "DSID=" + dsid + "; lang=en"));
    EXPECT_TRUE(run.Has("is overwritten by")) << run.log;
    EXPECT_TRUE(run.Has("QXID=xxxx")) << run.log;

    // A page without parameters is logged whole, with the values masked.
    s_gw->route("/page/", PeerAnswer::Page("<html>session " + qxid + " and " + dsid + "</html>",
                                           {"QXID=" + qxid + "; path=/"}));
    LauncherRun uninstall = Run(Command("Uninstall", "nlk", "DSID=" + dsid));
    EXPECT_TRUE(uninstall.Has("No params received. resp = <html>session xxxx and xxxx</html>"))
        << uninstall.log;
    for (const std::string &secret :
         {qxid, qxdid, dsid, std::string("LEAKtoken"), std::string("SECRET")}) {
        EXPECT_EQ(run.log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(uninstall.log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
