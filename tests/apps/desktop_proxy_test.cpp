// Whole commands of the real launcher process taking their proxy and its
// credentials from the desktop, in a private D-Bus session of the test
// home: GNOME's manual and automatic (PAC) proxy settings in dconf; the
// credentials dialog under Xvfb, typed with xdotool, with "Remember", and
// a second command that takes them from gnome-keyring without a dialog;
// refused credentials asked for again, and Cancel. squid's access log
// proves the route.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/dbus_session.h"
#include "common/frames.h"
#include "common/home.h"
#include "common/nginx_gateway.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/squid_proxy.h"
#include "common/uninstall_gateway.h"
#include "common/xvfb.h"

using namespace wexltest;

namespace {

const char kPassword[] = "Zorvatel-1:@x";

class DesktopProxyTest : public UninstallGatewayTest {
protected:
    void SetUp() override {
        if (!SquidAvailable()) GTEST_SKIP() << "squid is not installed";
        if (!DesktopSessionAvailable()) GTEST_SKIP() << "dbus, dconf or gnome-keyring missing";
        m_session.reset(new DbusSession(m_home.env(), m_home.path()));
        ASSERT_TRUE(m_session->ok()) << ReadFile(m_home.file("runtime/dbus.log"));
        WriteFile(m_home.file("version.ini"), "WEXL version=9.1.4\n");
    }
    void TearDown() override { m_session.reset(); }

    std::vector<std::string> Env(const std::vector<std::string> &more = {}) const {
        std::vector<std::string> env = m_session->env();
        for (const std::string &e : more) env.push_back(e);
        return env;
    }
    LauncherRun Run(const std::vector<std::string> &more = {}) {
        MarkGatewayLog();
        WriteFile(m_home.file("wexl.log"), "");  // each run's own lines
        return RunLauncher(m_home, UninstallFrame(), Env(more));
    }

    TestHome m_home;
    std::unique_ptr<DbusSession> m_session;
};

TEST_F(DesktopProxyTest, GnomeManualAndAutomaticSettings) {
    SquidProxy squid;
    ASSERT_TRUE(squid.start()) << squid.error();
    std::string port = std::to_string(squid.port());
    std::string pac = m_home.file("proxy.pac");
    WriteFile(pac,
              "function FindProxyForURL(url, host) {\n"
              "  if (host == \"127.0.0.1\" && url.indexOf(\":" +
                  std::to_string(s_gw->port()) + "\") > 0) return \"PROXY 127.0.0.1:" + port +
                  "\";\n"
                  "  return \"DIRECT\";\n}\n");
    WriteFile(m_home.file("direct.pac"), "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
    const char kProxy[] = "org.gnome.system.proxy";
    // GNOME's default list leaves loopback out of the proxy.
    ASSERT_TRUE(m_session->Set(kProxy, "ignore-hosts", "[]"));
    ASSERT_TRUE(m_session->Set(kProxy + std::string(".https"), "host", "127.0.0.1"));
    ASSERT_TRUE(m_session->Set(kProxy + std::string(".https"), "port", port));
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> settings;
        bool proxied;
    } cases[] = {
        {"manual", {{"mode", "manual"}}, true},
        {"manual, the gateway in the ignore list", {{"ignore-hosts", "['127.0.0.0/8']"}}, false},
        {"automatic with a PAC file",
         {{"ignore-hosts", "[]"}, {"mode", "auto"}, {"autoconfig-url", "file://" + pac}},
         true},
        {"automatic, the PAC file says DIRECT",
         {{"autoconfig-url", "file://" + m_home.file("direct.pac")}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &s : c.settings) ASSERT_TRUE(m_session->Set(kProxy, s.first, s.second));
        size_t before = squid.waitForConnects(0).size();
        LauncherRun run = Run();
        EXPECT_EQ(run.process.status, 0) << run.log;
        EXPECT_EQ(NewGatewayRequests(), 1u);
        EXPECT_EQ(run.Has("through the proxy http://127.0.0.1:" + port +
                          " named by the desktop's proxy settings"),
                  c.proxied)
            << run.log;
        usleep(300000);
        // One tunnel: the certificate check's connection carries the page.
        std::vector<SquidLogEntry> connects = squid.waitForConnects(before + (c.proxied ? 1 : 0));
        ASSERT_EQ(connects.size(), before + (c.proxied ? 1 : 0)) << squid.accessLog();
        for (size_t i = before; i < connects.size(); ++i) {
            EXPECT_EQ(connects[i].status, 200);
            EXPECT_EQ(connects[i].url, GatewayTarget());
        }
    }
    // The environment's proxy comes first: a proxy that cannot be used
    // there is not replaced by the desktop's.
    LauncherRun run = Run({"https_proxy=socks5://127.0.0.1:1"});
    EXPECT_EQ(run.process.status, 255);
    EXPECT_EQ(NewGatewayRequests(), 0u);
}

class CredentialsDialogTest : public DesktopProxyTest {
protected:
    void SetUp() override {
        DesktopProxyTest::SetUp();
        if (IsSkipped()) return;
        if (!g_x) g_x = new Xvfb();
        ASSERT_TRUE(g_x->ok()) << "Xvfb did not start";
        ASSERT_TRUE(m_session->StartKeyring("keyring-pass"));
        ASSERT_TRUE(m_squid.addBasicUser("alice", kPassword)) << m_squid.error();
        ASSERT_TRUE(m_squid.start()) << m_squid.error();
        m_proxyEnv = "https_proxy=http://127.0.0.1:" + std::to_string(m_squid.port());
    }

    // The launcher in the background on the private display; answers its pid.
    int Start() {
        MarkGatewayLog();
        WriteFile(m_home.file("input.bin"), UninstallFrame());
        std::vector<std::string> env = m_home.env();
        for (const std::string &e :
             Env({g_x->env(), m_proxyEnv, "NO_AT_BRIDGE=1", "NSS_WRAPPER_DISABLE_DEEPBIND=1"}))
            env.push_back(e);
        return StartBackground(
            {"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" < \"$2\" > \"$3\"", LauncherBinary(),
             m_home.path(), m_home.file("input.bin"), m_home.file("stdout.bin")},
            env, m_home.file("stdio.txt"));
    }
    // Types into the credentials dialog of `pid` as a user would.
    void Answer(int pid, const std::string &user, const std::string &password, bool remember) {
        std::vector<std::string> windows = g_x->WaitForWindows(pid, 15000);
        ASSERT_EQ(windows.size(), 1u) << ReadFile(m_home.file("wexl.log"));
        const std::string &w = windows[0];
        g_x->Xdotool({"windowfocus", "--sync", w});
        usleep(200000);
        // The user field has the focus; select what it holds, then type.
        g_x->Xdotool({"key", "--window", w, "--clearmodifiers", "ctrl+a"});
        g_x->Xdotool({"type", "--delay", "30", user});
        g_x->Xdotool({"key", "--delay", "30", "Tab"});
        g_x->Xdotool({"type", "--delay", "30", password});
        if (remember) g_x->Xdotool({"key", "--delay", "50", "Tab", "space", "shift+Tab"});
        g_x->Xdotool({"key", "Return"});
    }
    void Cancel(int pid) {
        std::vector<std::string> windows = g_x->WaitForWindows(pid, 15000);
        ASSERT_EQ(windows.size(), 1u);
        g_x->Xdotool({"windowfocus", "--sync", windows[0]});
        usleep(200000);
        g_x->Xdotool({"key", "Escape"});
    }
    int WaitExit(int pid, int timeoutMs) {
        for (long end = NowMs() + timeoutMs; NowMs() < end; usleep(50000)) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        StopBackground(pid);
        return -1;
    }
    std::string Log() const { return ReadFile(m_home.file("wexl.log")); }

    static Xvfb *g_x;
    SquidProxy m_squid;
    std::string m_proxyEnv;
};

Xvfb *CredentialsDialogTest::g_x = nullptr;

TEST_F(CredentialsDialogTest, RememberedCredentialsComeFromTheKeyringNextTime) {
    int pid = Start();
    ASSERT_GT(pid, 0);
    Answer(pid, "alice", kPassword, true);
    EXPECT_EQ(WaitExit(pid, 20000), 0) << Log();
    std::string log = Log();
    EXPECT_NE(log.find("asks for credentials"), std::string::npos) << log;
    EXPECT_NE(log.find("Credentials dialog run = -5"), std::string::npos) << log;
    EXPECT_NE(log.find("The credentials of alice for 127.0.0.1:" + std::to_string(m_squid.port()) +
                       " are kept in the keyring"),
              std::string::npos)
        << log;
    EXPECT_EQ(NewGatewayRequests(), 1u);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(ReadFile(m_home.file("stdout.bin")).find(kPassword), std::string::npos);

    // The next command, in the same session: no dialog (no display even),
    // the keyring's credentials.
    LauncherRun run = Run({m_proxyEnv});
    EXPECT_EQ(run.process.status, 0) << run.log;
    EXPECT_TRUE(run.Has("Using the credentials of alice kept in the keyring")) << run.log;
    EXPECT_FALSE(run.Has("Credentials dialog run"));
    EXPECT_EQ(NewGatewayRequests(), 1u);
    EXPECT_EQ(run.log.find(kPassword), std::string::npos);
    std::vector<SquidLogEntry> connects = m_squid.waitForConnects(100);
    int tunnels = 0;
    for (const SquidLogEntry &e : connects) {
        if (e.status != 200) continue;
        ++tunnels;
        EXPECT_EQ(e.user, "alice");
    }
    EXPECT_EQ(tunnels, 2) << m_squid.accessLog();  // one connection per command
}

TEST_F(CredentialsDialogTest, RefusedCredentialsAreAskedForAgainAndCancelEnds) {
    int pid = Start();
    ASSERT_GT(pid, 0);
    Answer(pid, "alice", "not-the-password", false);
    // The proxy refuses them: the dialog comes again, saying so.
    for (long end = NowMs() + 15000; NowMs() < end; usleep(100000))
        if (Log().find("refused the credentials given") != std::string::npos) break;
    ASSERT_NE(Log().find("refused the credentials given"), std::string::npos) << Log();
    Cancel(pid);
    // Without the proxy the gateway cannot be reached: the launcher says
    // so in its message dialog, closed here as a user would.
    for (long end = NowMs() + 15000; NowMs() < end; usleep(100000))
        if (Log().find("were not given") != std::string::npos) break;
    std::vector<std::string> windows = g_x->WaitForWindows(pid, 15000);
    ASSERT_EQ(windows.size(), 1u) << Log();
    g_x->RequestClose(windows[0]);
    EXPECT_EQ(WaitExit(pid, 20000), 255) << Log();
    std::string log = Log();
    EXPECT_NE(log.find("The credentials for the proxy 127.0.0.1:" + std::to_string(m_squid.port()) +
                       " were not given"),
              std::string::npos)
        << log;
    EXPECT_EQ(NewGatewayRequests(), 0u);
    EXPECT_EQ(log.find("not-the-password"), std::string::npos);
    // Refused credentials went to the proxy once: a bare CONNECT, another
    // on the new connection (a first round never carries credentials), then
    // the typed ones; none was let through.
    usleep(300000);
    std::vector<SquidLogEntry> connects = m_squid.waitForConnects(3);
    EXPECT_EQ(connects.size(), 3u) << m_squid.accessLog();
    for (const SquidLogEntry &e : connects) EXPECT_EQ(e.status, 407);
    EXPECT_TRUE(Log().find("No display to show message 703") == std::string::npos);
}

}  // namespace
