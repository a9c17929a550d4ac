// Whole Starts through the real launcher process behind a real squid on
// loopback, the proxy named by the environment as curl reads it: without
// authentication, with Basic credentials in the URL (percent-encoded), with
// a wrong password or none, bypassed by no_proxy, and proxies that cannot
// be used (which must never turn into a direct connection). squid's access
// log proves the route, nginx's what reached the gateway.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/frames.h"
#include "common/home.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/process.h"
#include "common/squid_proxy.h"
#include "common/uninstall_gateway.h"

#include <unistd.h>

using namespace wexltest;

namespace {

// A password that needs percent-encoding in a URL: "@", ":", "%" and a
// non-ASCII letter.
const char kPassword[] = "p@ss:w%rd-\xc3\xa4";
const char kPasswordInUrl[] = "p%40ss%3Aw%25rd-%C3%A4";

class ProxyRouteTest : public UninstallGatewayTest {
protected:
    void SetUp() override {
        if (!SquidAvailable()) GTEST_SKIP() << "squid is not installed";
    }

    // An Uninstall fetches the launch page on the connection of the
    // certificate check: one gateway connection, whose request nginx logs.
    LauncherRun Run(const std::vector<std::string> &env) {
        WriteFile(m_home.file("version.ini"), "WEXL version=9.1.4\n");
        MarkGatewayLog();
        return RunLauncher(m_home, UninstallFrame(), env);
    }

    TestHome m_home;
};

TEST_F(ProxyRouteTest, HttpsProxyWithoutAuthenticationCarriesEveryConnection) {
    SquidProxy squid;
    ASSERT_TRUE(squid.start()) << squid.error();
    for (const char *variable : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
        SCOPED_TRACE(variable);
        size_t before = squid.waitForConnects(0).size();
        // No scheme: http, as curl takes it.
        LauncherRun run =
            Run({std::string(variable) + "=127.0.0.1:" + std::to_string(squid.port())});
        EXPECT_EQ(run.process.status, 0) << run.log;
        EXPECT_TRUE(run.Has("through the proxy http://127.0.0.1:" + std::to_string(squid.port()) +
                            " named by " + variable))
            << run.log;
        EXPECT_EQ(NewGatewayRequests(), 1u);
        // The connection of the certificate check carries the page fetch:
        // one tunnel.
        std::vector<SquidLogEntry> connects = squid.waitForConnects(before + 1);
        ASSERT_EQ(connects.size(), before + 1) << squid.accessLog();
        for (size_t i = before; i < connects.size(); ++i) {
            EXPECT_EQ(connects[i].status, 200);
            EXPECT_EQ(connects[i].url, GatewayTarget());
        }
    }
}

TEST_F(ProxyRouteTest, BasicCredentialsFromTheUrl) {
    SquidProxy squid;
    ASSERT_TRUE(squid.addBasicUser("alice", kPassword)) << squid.error();
    ASSERT_TRUE(squid.start()) << squid.error();
    std::string url = "http://alice:" + std::string(kPasswordInUrl) +
                      "@127.0.0.1:" + std::to_string(squid.port());
    LauncherRun run = Run({"https_proxy=" + url});
    EXPECT_EQ(run.process.status, 0) << run.log;
    EXPECT_EQ(NewGatewayRequests(), 1u);
    std::vector<SquidLogEntry> connects = squid.waitForConnects(4);
    ASSERT_GE(connects.size(), 2u) << squid.accessLog();
    int tunnels = 0;
    for (const SquidLogEntry &e : connects) {
        if (e.status == 200) {
            ++tunnels;
            EXPECT_EQ(e.user, "alice");
        }
    }
    EXPECT_EQ(tunnels, 1) << squid.accessLog();  // one connection for check and page
    // The user is named, the password is not, in any form.
    EXPECT_TRUE(run.Has("through the proxy http://alice@127.0.0.1:")) << run.log;
    for (const char *secret : {kPassword, kPasswordInUrl, "p@ss", "YWxpY2U6"})
        EXPECT_EQ(run.log.find(secret), std::string::npos) << secret;
}

// A refused password is not sent again: without a display nobody can be
// asked, so the attempt ends with one 407 after the credentials, long
// before the time-out, and nothing reaches the gateway.
TEST_F(ProxyRouteTest, RefusedOrMissingCredentialsEndTheAttempt) {
    SquidProxy squid;
    ASSERT_TRUE(squid.addBasicUser("alice", kPassword)) << squid.error();
    ASSERT_TRUE(squid.start()) << squid.error();
    std::string proxy = "127.0.0.1:" + std::to_string(squid.port());
    struct Case {
        std::string url;
        const char *logged;
        size_t connects;  // CONNECT requests squid saw
    } cases[] = {
        {"http://alice:wrong@" + proxy, "refused the credentials given", 2},
        {"http://" + proxy, "asks for credentials", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        size_t before = squid.waitForConnects(0).size();
        LauncherRun run = Run({"https_proxy=" + c.url});
        EXPECT_EQ(run.process.status, 255) << run.log;
        EXPECT_FALSE(run.process.timedOut);
        EXPECT_TRUE(run.Has(c.logged)) << run.log;
        EXPECT_FALSE(run.Has("MD5 verified"));
        EXPECT_EQ(NewGatewayRequests(), 0u);
        usleep(300000);  // squid writes its line when it is done with the request
        std::vector<SquidLogEntry> connects = squid.waitForConnects(before + c.connects);
        EXPECT_EQ(connects.size() - before, c.connects) << squid.accessLog();
        for (size_t i = before; i < connects.size(); ++i) EXPECT_EQ(connects[i].status, 407);
        EXPECT_EQ(run.log.find("wrong"), std::string::npos);
    }
}

TEST_F(ProxyRouteTest, NoProxyGoesDirect) {
    SquidProxy squid;
    ASSERT_TRUE(squid.start()) << squid.error();
    std::string url = "http://127.0.0.1:" + std::to_string(squid.port());
    for (const char *noProxy :
         {"no_proxy=127.0.0.1", "NO_PROXY=localhost, 127.0.0.0/8", "no_proxy=*"}) {
        SCOPED_TRACE(noProxy);
        LauncherRun run = Run({"https_proxy=" + url, noProxy});
        EXPECT_EQ(run.process.status, 0) << run.log;
        EXPECT_TRUE(run.Has("directly:")) << run.log;
        EXPECT_EQ(NewGatewayRequests(), 1u);
    }
    usleep(300000);
    EXPECT_TRUE(squid.waitForConnects(0).empty()) << squid.accessLog();
}

// A proxy that is configured but cannot be used ends the attempt with a
// line naming it (never its password); the gateway sees nothing.
TEST_F(ProxyRouteTest, UnusableProxyIsAnErrorNeverADirectConnection) {
    RefusingLoopbackPort refusing;
    ASSERT_GT(refusing.port(), 0);
    std::string refused = "http://u:topsecret@127.0.0.1:" + std::to_string(refusing.port());
    struct Case {
        std::string url;
        std::string logged;
    } cases[] = {
        {refused, "through the proxy http://u@127.0.0.1:" + std::to_string(refusing.port())},
        {"http://proxy.invalid:3128", "getaddrinfo failed to resolve proxy proxy.invalid"},
        {"http://127.0.0.1:0", "The proxy http://127.0.0.1:0 named by https_proxy cannot be used"},
        {"http://127.0.0.1:70000", "port 70000 is outside 1-65535"},
        {"http://0.0.0.0:3128", "proxy 0.0.0.0 is the unspecified address"},
        {"socks5://u:topsecret@127.0.0.1:1080", "proxy scheme 'socks5' is not supported"},
        {"https://127.0.0.1:3128", "proxy scheme 'https' is not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        LauncherRun run = Run({"https_proxy=" + c.url});
        EXPECT_EQ(run.process.status, 255) << run.log;
        EXPECT_TRUE(run.Has(c.logged)) << run.log;
        EXPECT_FALSE(run.Has("MD5 verified")) << run.log;
        EXPECT_EQ(NewGatewayRequests(), 0u);
        EXPECT_EQ(run.log.find("topsecret"), std::string::npos);
    }
}

}  // namespace
