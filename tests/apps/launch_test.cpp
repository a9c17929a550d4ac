// Whole commands through the real launcher process against the nginx test
// gateway: the certificate check, the version decision and each action,
// with their exit statuses, log lines and (lack of) requests.
#include <gtest/gtest.h>

#include <string>

#include "common/frames.h"
#include "common/home.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/tree.h"

using namespace wexltest;

namespace {

class LaunchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_gw = new NginxGateway();
        ASSERT_TRUE(s_gw->ok()) << s_gw->error();
        s_jar = "PK fake Java launcher archive " + std::string(50, 'j');
        s_gw->writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", s_jar);
        s_gw->writeFile(
            "jgpm/wexlparams.cgi",
            "<applet code=\"com.q.Main.class\" archive=\"a.jar\" codebase=\"/apps/,+x\">"
            "<param name=\"QuorvelJavaLauncher\" value=\"" +
                Sha256Hex(s_jar) + "\"><param name=\"p\" value=\"v\"></applet>");
        s_gw->writeFile("nlk/wexlparams.cgi", "<PARAM NAME=\"a\" value=\"1\">");
        // The page answer carries the session cookies that the code base
        // URL then embeds; their values must stay out of the log.
        s_gw->addLocation(
            "location = /jgpm/wexlparams.cgi { add_header Set-Cookie \"QXID=qxsecret42; path=/\"; "
            "add_header Set-Cookie \"QXDID=qdsecret43; path=/\"; }");
        ASSERT_TRUE(s_gw->start()) << s_gw->error();
    }
    static void TearDownTestSuite() {
        delete s_gw;
        s_gw = nullptr;
    }

    std::string GatewayHost() const { return s_gw->host() + ":" + std::to_string(s_gw->port()); }

    // A command for the test gateway with the right certificate digest.
    KeyValues Command(const std::string &action, const std::string &appId,
                      const std::string &launchPath) {
        return GatewayCommand(action, appId, launchPath, GatewayHost(), s_gw->certMd5());
    }
    LauncherRun Run(const KeyValues &command, const char *version = "WEXL version=9.1.4\n") {
        if (version) WriteFile(m_home.file("version.ini"), version);
        m_before = s_gw->accessLogEntries().size();
        return RunLauncher(m_home, MessageFrame(EncodeCommand(command)));
    }
    std::vector<AccessLogEntry> NewRequests() {
        auto all = s_gw->accessLogEntries();
        return std::vector<AccessLogEntry>(all.begin() + m_before, all.end());
    }

    static NginxGateway *s_gw;
    static std::string s_jar;
    TestHome m_home;
    size_t m_before = 0;
};

NginxGateway *LaunchTest::s_gw = nullptr;
std::string LaunchTest::s_jar;

TEST_F(LaunchTest, ActionsThatNeedNoPageEndWithoutRequests) {
    struct {
        const char *action, *appId;
    } cases[] = {{"Stop", "nlk"}, {"SetTivCookie", "nlk"}, {"Start", "nlk"}, {"Start", "logsend"}};
    for (auto &c : cases) {
        LauncherRun run = Run(Command(c.action, c.appId, "/nlk/wexlparams.cgi?app=nlk"));
        EXPECT_EQ(run.process.status, 0) << c.action << "\n" << run.log << run.process.err;
        EXPECT_TRUE(run.Has("MD5 verified")) << c.action;
        EXPECT_TRUE(run.Has("Upgrade not needed")) << c.action;
        EXPECT_FALSE(run.Has("Failed to do the requested operation"));
        EXPECT_EQ(run.log.find("secret0123456789"), std::string::npos) << c.action;
        usleep(100000);
        EXPECT_TRUE(NewRequests().empty()) << c.action;  // the certificate check sends no request
    }
}

TEST_F(LaunchTest, UninstallFetchesTheLaunchPage) {
    LauncherRun run = Run(Command("Uninstall", "nlk", "/nlk/wexlparams.cgi?app=nlk"));
    EXPECT_EQ(run.process.status, 0) << run.log;
    auto requests = s_gw->waitForAccessLog(m_before + 1);
    ASSERT_EQ(requests.size(), m_before + 1);
    EXPECT_EQ(requests.back().request, "GET /nlk/wexlparams.cgi?app=nlk HTTP/1.0");
    EXPECT_NE(requests.back().cookie.find("DSID=secret0123456789"), std::string::npos);

    run = Run(Command("Uninstall", "nlk", "/absent/wexlparams.cgi"));
    EXPECT_EQ(run.process.status, 255);
    EXPECT_TRUE(run.Has("Failed to get params for UnInstall"));
}

TEST_F(LaunchTest, GatewayThatCannotBeTrusted) {
    // Wrong digest: refused without a dialog.
    LauncherRun run =
        Run(With(Command("Stop", "nlk", "/x/welcome.cgi"), "SrvCertMd5", std::string(32, 'a')));
    EXPECT_EQ(run.process.status, 255);
    EXPECT_TRUE(run.Has("Cert-hash from browser is not                 matching with actual hash"));
    EXPECT_TRUE(run.Has("Unable to verify server certificate"));
    EXPECT_FALSE(run.Has("show message"));
    EXPECT_FALSE(run.Has("No display to show message"));

    // Uppercase digest of the right certificate: compared exactly, refused.
    std::string upper = s_gw->certMd5();
    for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
    run = Run(With(Command("Stop", "nlk", "/x/welcome.cgi"), "SrvCertMd5", upper));
    EXPECT_EQ(run.process.status, 255);

    // Nobody listening: message 703.
    RefusingLoopbackPort closed;
    run = Run(With(Command("Uninstall", "nlk", "/x/welcome.cgi"), "Host",
                   "127.0.0.1:" + std::to_string(closed.port())));
    EXPECT_EQ(run.process.status, 255);
    EXPECT_TRUE(run.Has("Unable to make a secure connection with server"));
    EXPECT_TRUE(run.Has("No display to show message 703"));
}

TEST_F(LaunchTest, OlderInstalledVersionDecidesAnUpgradeAndGoesOn) {
    LauncherRun run = Run(Command("Stop", "nlk", "/x/welcome.cgi"), "WEXL version=9.1.3\n");
    EXPECT_TRUE(run.Has("Upgrade needed. client version = 9.1.3, server version = 9.1.4"));
    EXPECT_TRUE(run.Has("Upgrade failed. Continuing with old version."));
    EXPECT_EQ(run.process.status, 0) << run.log;

    run = Run(Command("Stop", "nlk", "/x/welcome.cgi"), nullptr);
    unlink(m_home.file("version.ini").c_str());
    run = Run(Command("Stop", "nlk", "/x/welcome.cgi"), nullptr);
    EXPECT_TRUE(run.Has("Version file not found or corrupted"));
    EXPECT_EQ(run.process.status, 0);
}

TEST_F(LaunchTest, JavaApplicationGetsItsLauncherArchive) {
    LauncherRun run = Run(Command("Start", "JGPM", "/jgpm/wexlparams.cgi?app=JGPM"));
    EXPECT_TRUE(
        run.Has("queryJavaAppLaunchParams parsed redirected server applet page parameters."))
        << run.log;
    EXPECT_EQ(ReadFile(m_home.file("QuorvelJavaLauncher.jar")), s_jar);
    EXPECT_TRUE(run.Has("VerifyFileSHA256CheckSum: Computed hash = " + Sha256Hex(s_jar)));
    auto requests = NewRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].request, "GET /jgpm/wexlparams.cgi?app=JGPM HTTP/1.0");
    EXPECT_EQ(requests[1].request, "GET /zarn-cached/wexl/QuorvelJavaLauncher.jar HTTP/1.0");
    // The applet is then fetched from the code base, which embeds QXID.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[2].request, "GET /apps/,QXID=qxsecret42,QXDID=qdsecret43+/a.jar HTTP/1.0");
    // Written beside its destination under a private name, then renamed.
    EXPECT_TRUE(run.Has("HttpDownload success for /zarn-cached/wexl/QuorvelJavaLauncher.jar at " +
                        m_home.path() + "/.wexl-download-"))
        << run.log;
    // The applet is not on the gateway; its URL is logged with the values masked.
    EXPECT_TRUE(run.Has("getResponse failed from /apps/,QXID=xxxx,QXDID=xxxx+/a.jar")) << run.log;
    for (const char *secret : {"secret0123456789", "qxsecret42", "qdsecret43"})
        EXPECT_EQ(run.log.find(secret), std::string::npos) << secret;

    // A second start finds the archive in place and does not fetch it again.
    run = Run(Command("Start", "JGPM", "/jgpm/wexlparams.cgi?app=JGPM"));
    EXPECT_TRUE(run.Has("since its checksum already matches"));
    for (auto &r : NewRequests())
        EXPECT_EQ(r.request.find("QuorvelJavaLauncher.jar"), std::string::npos);
}

TEST_F(LaunchTest, JavaApplicationWithTamperedArchiveStops) {
    WriteFile(m_home.file("QuorvelJavaLauncher.jar"), "stale");
    KeyValues cmd = Command("Start", "FENN", "/jgpm/wexlparams.cgi?app=JGPM");
    s_gw->writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", s_jar + "tampered");
    LauncherRun run = Run(cmd);
    s_gw->writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", s_jar);
    EXPECT_EQ(run.process.status, 255);
    EXPECT_TRUE(run.Has("DownloadQuorvelJavaLauncher() failed to verify  SHA-256 checksum."));
    EXPECT_TRUE(run.Has("Failed to download QuorvelJavaLauncher. Exiting."));
    // The tampered download is removed, never put in place; the file that
    // was there stays as it was, and nothing else is left behind.
    EXPECT_EQ(ReadFile(m_home.file("QuorvelJavaLauncher.jar")), "stale");
    EXPECT_FALSE(run.Has("MoveFile succeeded"));
    for (const std::string &name : ListDir(m_home.path()))
        EXPECT_EQ(name.find("wexl-download"), std::string::npos) << name;
}

}  // namespace
