// The gateway client against nginx on loopback: opening with the
// certificate modes, GET with redirects and cookies, URL changes, and the
// proxy paths (an unresolvable proxy, and a scripted proxy that keeps
// demanding credentials).
#include "gwclient/qxclient.h"

#include "common/home.h"
#include "common/log_capture.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/scripted_peer.h"
#include "gwclient/http_request.h"
#include "gwclient/tls_peers.h"
#include "trust/qxssl.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using gwtest::PeerOptions;
using wexltest::AccessLogEntry;
using wexltest::LogCapture;
using wexltest::NginxGateway;
using wexltest::PeerConn;
using wexltest::ScriptedPeer;

namespace {

class TestClient : public QXClient {
public:
    bool CheckServerCertChain(const CertChainEntry *entries, int count, int *reason) override {
        ++chainCalls;
        if (count > 0) firstDer.assign(entries[0].der, entries[0].der + entries[0].length);
        (void)reason;
        return acceptChain;
    }
    bool onProxyAuthRequired(QXStr *, QXStr *, QXStr *, QXStr *, int *) override {
        ++proxyAuthCalls;
        return retryProxyAuth;
    }

    int chainCalls = 0;
    std::vector<unsigned char> firstDer;
    bool acceptChain = true;
    int proxyAuthCalls = 0;
    bool retryProxyAuth = false;
};

// A scripted HTTP proxy that answers every CONNECT with 407, counting them.
class RefusingProxy {
public:
    RefusingProxy() : m_server(PeerOptions(nullptr), [this](PeerConn &c) { answer(c); }) {}
    int port() const { return m_server.port(); }
    int connects() const { return m_connects; }
    std::string firstRequest() const { return m_first; }

private:
    void answer(PeerConn &c) {
        std::string head = c.readHead();
        if (head.compare(0, 8, "CONNECT ") == 0) {
            if (m_connects == 0) m_first = head;
            ++m_connects;
        }
        c.write(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\nProxy-Connection: close\r\n\r\n");
    }

    std::atomic<int> m_connects{0};
    std::string m_first;
    ScriptedPeer m_server;  // last: it serves as soon as it is made
};

// A scripted HTTP proxy that answers CONNECT with 200 and relays the tunnel
// to the named loopback port (only 127.0.0.1 is accepted as target).
class TunnelProxy {
public:
    TunnelProxy() : m_server(PeerOptions(nullptr), [this](PeerConn &c) { relay(c); }) {}
    int port() const { return m_server.port(); }
    std::string connectHead() const { return m_head; }

private:
    void relay(PeerConn &c) {
        m_head = c.readHead();
        const std::string prefix = "CONNECT 127.0.0.1:";
        if (m_head.compare(0, prefix.size(), prefix) != 0) return;
        c.write("HTTP/1.1 200 Connection established\r\n\r\n");
        c.relayTo(atoi(m_head.c_str() + prefix.size()));
    }

    std::string m_head;
    ScriptedPeer m_server;  // last: it serves as soon as it is made
};

std::vector<AccessLogEntry> EntriesFor(const std::vector<AccessLogEntry> &all,
                                       const std::string &path) {
    std::vector<AccessLogEntry> out;
    for (const AccessLogEntry &e : all) {
        if (e.request == "GET " + path + " HTTP/1.0") out.push_back(e);
    }
    return out;
}

class QXClientGateway : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gw = new NginxGateway();
        ASSERT_TRUE(gw->ok()) << gw->error();
        gw->writeFile("zarn/home", "home page");
        gw->writeFile("four/final", "after four");
        gw->writeFile("five/final", "never reached");
        gw->addRedirectChain("four/r", 4, "/four/final");
        gw->addRedirectChain("five/r", 5, "/five/final");
        gw->addLocation("location = /noloc { return 302; }");
        gw->addLocation(
            "location = /cr1 { add_header Set-Cookie \"QXID=q1; path=/; secure\" always; "
            "return 302 \"/cr2\"; }");
        gw->addLocation(
            "location = /cr2 { add_header Set-Cookie \"QXDID=d1\" always; "
            "return 302 \"/zarn/home\"; }");
        ASSERT_TRUE(gw->start()) << gw->error();
    }
    static void TearDownTestSuite() {
        delete gw;
        gw = nullptr;
    }
    void SetUp() override {
        logBase = gw->accessLogEntries().size();
        client.setURL(gw->baseUrl().c_str());
    }
    // Access log entries written since the test began, waiting for `count`.
    std::vector<AccessLogEntry> newEntries(size_t count) {
        auto all = gw->waitForAccessLog(logBase + count);
        return std::vector<AccessLogEntry>(all.begin() + std::min(logBase, all.size()), all.end());
    }
    size_t logBase = 0;

    static NginxGateway *gw;
    TestClient client;
};

NginxGateway *QXClientGateway::gw = nullptr;

TEST_F(QXClientGateway, DefaultsBeforeAnyUse) {
    QXClient fresh;
    EXPECT_EQ(fresh.serverURL->schemeKind(), QXURL_SCHEME_HTTPS);
    EXPECT_EQ(fresh.serverURL->port(), 443);
    EXPECT_EQ(fresh.connectTimeout, 30);
    EXPECT_EQ(fresh.certificateMode, QXCLIENT_CERT_THUMBPRINT);
    EXPECT_FALSE(fresh.m_inet.isOpen());
    EXPECT_EQ(fresh.appletParams.count(), 0);
    int out = 0;
    EXPECT_EQ(fresh.onHostChecker(nullptr, nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, QXCLIENT_E_UNSUPPORTED);
    out = 0;
    EXPECT_FALSE(fresh.onProxyAuthRequired(nullptr, nullptr, nullptr, nullptr, &out));
    EXPECT_EQ(out, QXCLIENT_E_UNSUPPORTED);
    EXPECT_FALSE(fresh.CheckServerCertChain(nullptr, 0, nullptr));
}

TEST_F(QXClientGateway, GetsAPageWithTheDefaultUserAgent) {
    QXStr body;
    ASSERT_EQ(client.httpGet("/zarn/home", body), QXCLIENT_E_SUCCESS);
    EXPECT_STREQ(body.c_str(), "home page");
    auto home = EntriesFor(newEntries(1), "/zarn/home");
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.back().userAgent,
              "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)");

    // The connection stays open and carries the next GET.
    EXPECT_TRUE(client.m_inet.isOpen());
    client.setUserAgent("agent/2");
    ASSERT_EQ(client.httpGet("/zarn/home", body), QXCLIENT_E_SUCCESS);
    home = EntriesFor(newEntries(2), "/zarn/home");
    ASSERT_GE(home.size(), 2u);
    EXPECT_EQ(home.back().userAgent, "agent/2");
    EXPECT_EQ(home[home.size() - 1].connection, home[home.size() - 2].connection);
}

TEST_F(QXClientGateway, FollowsFourRedirects) {
    QXStr body;
    ASSERT_EQ(client.httpGet("/four/r1", body), QXCLIENT_E_SUCCESS);
    EXPECT_STREQ(body.c_str(), "after four");
    auto entries = newEntries(5);
    for (const char *path : {"/four/r1", "/four/r2", "/four/r3", "/four/r4"}) {
        auto hop = EntriesFor(entries, path);
        ASSERT_EQ(hop.size(), 1u) << path;
        EXPECT_EQ(hop[0].status, 302);
    }
    EXPECT_EQ(EntriesFor(entries, "/four/final").size(), 1u);
}

TEST_F(QXClientGateway, AFifthRedirectIsAnHttpError) {
    LogCapture log;
    QXStr body;
    EXPECT_EQ(client.httpGet("/five/r1", body), QXCLIENT_E_FEATURE_DISABLED);
    EXPECT_NE(log.text().find("server responded with HTTP error 302 from url: /five/r1"),
              std::string::npos)
        << log.text();
    auto entries = newEntries(5);
    EXPECT_EQ(EntriesFor(entries, "/five/r5").size(), 1u);
    EXPECT_TRUE(EntriesFor(entries, "/five/final").empty());
    // Nothing else was asked for after the fifth answer.
    usleep(200000);
    EXPECT_TRUE(EntriesFor(newEntries(0), "/five/final").empty());
}

TEST_F(QXClientGateway, ARedirectWithoutLocationSendsAnEmptyTarget) {
    QXStr body;
    EXPECT_EQ(client.httpGet("/noloc", body), QXCLIENT_E_FEATURE_DISABLED);
    auto entries = newEntries(2);
    ASSERT_EQ(EntriesFor(entries, "/noloc").size(), 1u);
    bool emptyTarget = false;
    for (const AccessLogEntry &e : entries) {
        if (e.request == "GET  HTTP/1.0") emptyTarget = true;
    }
    EXPECT_TRUE(emptyTarget) << gw->accessLog();
}

TEST_F(QXClientGateway, ARedirectWithoutAnyLocationHeader) {
    ScriptedPeer server(
        ScriptedPeer::Options::Tls(gw->certPath(), gw->keyPath()),
        ScriptedPeer::InTurn({{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"},
                              {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nempty"}}));
    client.setURL(("https://127.0.0.1:" + std::to_string(server.port())).c_str());
    QXStr body;
    EXPECT_EQ(client.httpGet("/moved", body), QXCLIENT_E_SUCCESS);
    EXPECT_STREQ(body.c_str(), "empty");
    client.m_inet.close();
    server.finish();
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].compare(0, 15, "GET  HTTP/1.0\r\n"), 0) << server.requests()[1];
}

TEST_F(QXClientGateway, KeepsCookiesOfEveryAnswerCurrent) {
    client.setCookieText("sess=1");
    QXStr body;
    ASSERT_EQ(client.httpGet("/cr1", body), QXCLIENT_E_SUCCESS);
    EXPECT_STREQ(body.c_str(), "home page");
    std::string cookies = client.cookieText.c_str();
    EXPECT_NE(cookies.find("sess=1"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("QXID=q1"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("QXDID=d1"), std::string::npos) << cookies;
    EXPECT_EQ(cookies.find("path="), std::string::npos) << cookies;

    auto entries = newEntries(3);
    auto first = EntriesFor(entries, "/cr1");
    auto second = EntriesFor(entries, "/cr2");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].cookie, "sess=1");
    EXPECT_NE(second[0].cookie.find("QXID=q1; path=/; secure"), std::string::npos)
        << second[0].cookie;
}

TEST_F(QXClientGateway, CookieTextRequirement) {
    LogCapture log;
    EXPECT_EQ(client.prepareInetAndOpen(true), QXCLIENT_E_PARAMETER);
    EXPECT_NE(log.text().find("cookie not initialized for qxclient"), std::string::npos)
        << log.text();
    EXPECT_FALSE(client.m_inet.isOpen());
    // A text without "=" gives no cookie but satisfies the requirement.
    client.setCookieText("quorvel");
    ASSERT_EQ(client.prepareInetAndOpen(true), 0);
    QXStr body;
    ASSERT_EQ(client.httpGet("/zarn/home?plain", body), 0);
    auto e = EntriesFor(newEntries(1), "/zarn/home?plain");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].cookie, "-");
}

TEST_F(QXClientGateway, ExternalModeAsksTheChainOperation) {
    for (int mode : {QXCLIENT_CERT_EXTERNAL, QXCLIENT_CERT_EXTERNAL_CHAIN}) {
        for (bool accept : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (accept ? " accept" : " refuse"));
            TestClient c;
            c.setURL(gw->baseUrl().c_str());
            c.setCertificateMode(mode);
            c.setServerCertificateDigest(gw->certMd5().c_str());
            c.acceptChain = accept;
            EXPECT_EQ(c.prepareInetAndOpen(false), accept ? 0 : QXINET_E_CONNECT);
            EXPECT_EQ(c.chainCalls, 1);
            EXPECT_EQ(c.firstDer, gw->certDer());
        }
    }
}

TEST_F(QXClientGateway, ThumbprintModePinsTheCertificate) {
    client.setCertificateMode(QXCLIENT_CERT_EXTERNAL_CHAIN);
    client.setServerCertificateDigest(gw->certMd5().c_str());
    ASSERT_EQ(client.prepareInetAndOpen(false), 0);
    EXPECT_EQ(client.chainCalls, 1);
    client.m_inet.close();

    // Mode 1 removes the chain operation: the digest alone decides.
    client.setCertificateMode(QXCLIENT_CERT_THUMBPRINT);
    client.acceptChain = false;
    EXPECT_EQ(client.prepareInetAndOpen(false), 0);
    EXPECT_EQ(client.chainCalls, 1);
    client.m_inet.close();

    client.setServerCertificateDigest(gw->certSha256().c_str());
    EXPECT_EQ(client.prepareInetAndOpen(false), 0);
    client.m_inet.close();

    client.setServerCertificateDigest(std::string(32, 'f').c_str());
    EXPECT_EQ(client.prepareInetAndOpen(false), QXINET_E_CONNECT);
    client.m_inet.close();

    // Any other mode hands nothing over: a fresh client with a wrong digest
    // connects, and the chain operation is not asked.
    TestClient other;
    other.setURL(gw->baseUrl().c_str());
    other.setServerCertificateDigest(std::string(32, 'f').c_str());
    other.setCertificateMode(7);
    other.acceptChain = false;
    EXPECT_EQ(other.prepareInetAndOpen(false), 0);
    EXPECT_EQ(other.chainCalls, 0);
}

TEST_F(QXClientGateway, ChangingTheUrlClosesTheConnection) {
    ASSERT_EQ(client.prepareInetAndOpen(false), 0);
    client.setURL(gw->baseUrl().c_str());
    EXPECT_TRUE(client.m_inet.isOpen());
    client.setURL(nullptr);
    EXPECT_TRUE(client.m_inet.isOpen());
    client.setURL((gw->baseUrl() + "/").c_str());
    EXPECT_FALSE(client.m_inet.isOpen());
    EXPECT_EQ(client.serverURL->port(), gw->port());
}

TEST_F(QXClientGateway, ConnectionFailuresAreReported) {
    wexltest::RefusingLoopbackPort refused;
    ASSERT_GT(refused.port(), 0);
    client.setURL(("https://127.0.0.1:" + std::to_string(refused.port())).c_str());
    EXPECT_EQ(client.prepareInetAndOpen(false), QXINET_E_CONNECT);
    client.m_inet.close();
    QXStr body;
    EXPECT_EQ(client.httpGet("/", body), QXCLIENT_E_CONNECTION);
    EXPECT_EQ(client.httpGet(nullptr, body), QXCLIENT_E_PARAMETER);
    client.m_inet.close();
    client.setURL(("http://127.0.0.1:" + std::to_string(gw->port())).c_str());
    EXPECT_EQ(client.prepareInetAndOpen(false), QXINET_E_UNSUPPORTED);
}

// A proxy the user configured that cannot be used ends the attempt: going
// direct instead would bypass it.
TEST_F(QXClientGateway, AnUnusableProxyEndsTheAttemptWithoutADirectConnection) {
    std::string bad = std::string(70, 'p') + ".invalid";
    struct Case {
        std::string host;
        int port;
        const char *logged;
    } cases[] = {
        {bad, 3128, "getaddrinfo failed to resolve proxy"},
        {"127.0.0.1", 0, "port 0 is outside 1-65535"},
        {"127.0.0.1", 70000, "port -1 is outside 1-65535"},
        {"0.0.0.0", 3128, "is the unspecified address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        LogCapture log;
        size_t before = gw->accessLogEntries().size();
        client.m_inet.close();
        client.setProxy(c.host.c_str(), c.port, "user", "secret");
        QXStr body;
        EXPECT_EQ(client.httpGet("/zarn/home", body), QXCLIENT_E_CONNECTION);
        EXPECT_EQ(gw->accessLogEntries().size(), before);  // nothing reached the gateway
        std::string text = log.text();
        EXPECT_NE(text.find("supplied proxy settings (" + c.host + ":" + std::to_string(c.port) +
                            ") are invalid"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        // The password never reaches the log.
        EXPECT_EQ(text.find("secret"), std::string::npos);
        // Each layer names its own source file in the location of its lines.
        EXPECT_NE(text.find("are invalid (qxclient.cpp:"), std::string::npos) << text;
    }
}

TEST_F(QXClientGateway, ReachesTheGatewayThroughAProxyTunnel) {
    TunnelProxy proxy;
    ASSERT_GT(proxy.port(), 0);
    client.setProxy("127.0.0.1", proxy.port(), nullptr, nullptr);
    client.setCertificateMode(QXCLIENT_CERT_EXTERNAL_CHAIN);
    QXStr body;
    ASSERT_EQ(client.httpGet("/zarn/home?tunnel", body), QXCLIENT_E_SUCCESS);
    EXPECT_STREQ(body.c_str(), "home page");
    // The certificate decision still sees the gateway's own certificate.
    EXPECT_EQ(client.firstDer, gw->certDer());
    std::string port = std::to_string(gw->port());
    EXPECT_EQ(proxy.connectHead(), "CONNECT 127.0.0.1:" + port +
                                       " HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\n"
                                       "Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(EntriesFor(newEntries(1), "/zarn/home?tunnel").size(), 1u);
}

TEST_F(QXClientGateway, ProxyDemandingCredentials) {
    RefusingProxy proxy;
    ASSERT_GT(proxy.port(), 0);
    client.setProxy("127.0.0.1", proxy.port(), nullptr, nullptr);
    // The hook gives up: 11, after one attempt.
    EXPECT_EQ(client.prepareInetAndOpen(false), QXCLIENT_E_PROXY_AUTH);
    EXPECT_EQ(client.proxyAuthCalls, 1);
    EXPECT_FALSE(client.m_inet.isOpen());
    EXPECT_NE(proxy.firstRequest().find("CONNECT 127.0.0.1:" + std::to_string(gw->port()) +
                                        " HTTP/1.1\r\n"),
              std::string::npos)
        << proxy.firstRequest();

    // A hook that always asks to try again is bounded.
    client.proxyAuthCalls = 0;
    client.retryProxyAuth = true;
    int before = proxy.connects();
    EXPECT_EQ(client.prepareInetAndOpen(false), QXCLIENT_E_PROXY_AUTH);
    EXPECT_EQ(client.proxyAuthCalls, QXCLIENT_MAX_PROXY_AUTH_RETRIES + 1);
    EXPECT_EQ(proxy.connects() - before, QXCLIENT_MAX_PROXY_AUTH_RETRIES + 1);
}

// The peer counts on its own threads: a handshake once it is over, a
// request head once its connection's thread has read it. The client may be
// done before that (it refused the server, or gave up a connection whose
// heads were still unread): `count` waited for, up to 2 s, to reach
// `expected`.
int Settled(const std::function<int()> &count, int expected) {
    for (int i = 0; i < 200 && count() != expected; ++i) usleep(10000);
    return count();
}

// A gateway that issues TLS session tickets and keeps a session cache.
ScriptedPeer::Options ResumingGateway() {
    ScriptedPeer::Options o = ScriptedPeer::Options::Gateway();
    o.resumption = true;
    return o;
}

// An answer "ok" that ends its connection.
wexltest::PeerAnswer ClosingOk() {
    return wexltest::PeerAnswer::Raw(
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}, 0, true);
}

// Points `client` at `peer`, pinned to its certificate.
void PointAt(TestClient &client, const ScriptedPeer &peer) {
    client.setURL(("https://" + peer.host()).c_str());
    client.setServerCertificateDigest(peer.certMd5().c_str());
}

// The client's connection is kept between operations; one that the gateway
// closed is made again and resumes the TLS session, and is judged like the
// first (thumbprint pin or chain decision) on the certificate its session
// carries. A server refused on such a connection is not offered the session
// again.
class QXClientSessions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        // Every answer ends its connection.
        peer.route("/x", ClosingOk());
        PointAt(client, peer);
    }
    int get() {
        QXStr body;
        int rc = client.httpGet("/x", body);
        if (rc == 0) {
            EXPECT_STREQ(body.c_str(), "ok");
        }
        return rc;
    }

    ScriptedPeer peer{ResumingGateway()};
    TestClient client;
};

TEST_F(QXClientSessions, ConnectionsMadeAgainResumeAndAreJudgedAgain) {
    for (int mode : {QXCLIENT_CERT_THUMBPRINT, QXCLIENT_CERT_EXTERNAL_CHAIN}) {
        SCOPED_TRACE(mode);
        ScriptedPeer server(ResumingGateway());
        server.route("/x", ClosingOk());
        TestClient c;
        PointAt(c, server);
        c.setCertificateMode(mode);
        ASSERT_EQ(c.testServerConnection(), 0);
        EXPECT_TRUE(c.m_inet.isOpen());  // kept for what follows
        for (int i = 0; i < 3; ++i) {
            QXStr body;
            ASSERT_EQ(c.httpGet("/x", body), 0) << i;
            EXPECT_STREQ(body.c_str(), "ok");
        }
        // The check's connection carried the first request; the gateway
        // closed each one after its answer.
        EXPECT_EQ(server.accepted(), 3);
        EXPECT_EQ(server.fullHandshakes(), 1);
        EXPECT_EQ(server.resumedHandshakes(), 2);
        EXPECT_EQ(server.requestCount(), 3);
        if (mode == QXCLIENT_CERT_EXTERNAL_CHAIN) {
            // The decision ran on every connection, the resumed ones too,
            // on the certificate of the first.
            EXPECT_EQ(c.chainCalls, 3);
            EXPECT_FALSE(c.firstDer.empty());
        }
    }
}

TEST_F(QXClientSessions, ARefusalOnAResumedConnectionForgetsTheSession) {
    struct Case {
        const char *name;
        int mode;
        bool changeDigest;  // else the chain decision refuses
    };
    const Case cases[] = {{"pin changed", QXCLIENT_CERT_THUMBPRINT, true},
                          {"chain refused", QXCLIENT_CERT_EXTERNAL_CHAIN, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer server(ResumingGateway());
        server.route("/x", ClosingOk());
        TestClient t;
        PointAt(t, server);
        t.setCertificateMode(c.mode);
        ASSERT_EQ(t.testServerConnection(), 0);
        QXStr body;
        ASSERT_EQ(t.httpGet("/x", body), 0);  // brings the session ticket
        if (c.changeDigest)
            t.setServerCertificateDigest("0123456789abcdef0123456789abcdef");
        else
            t.acceptChain = false;
        EXPECT_NE(t.httpGet("/x", body), 0);
        // The gateway resumed, the client refused anyway.
        EXPECT_EQ(Settled([&] { return server.resumedHandshakes(); }, 1), 1);
        EXPECT_EQ(server.requestCount(), 1);

        // Trusted again: the refused session is not offered any more.
        t.setServerCertificateDigest(server.certMd5().c_str());
        t.acceptChain = true;
        EXPECT_EQ(t.httpGet("/x", body), 0);
        EXPECT_EQ(server.fullHandshakes(), 2);
        EXPECT_EQ(server.resumedHandshakes(), 1);
    }
}

// A gateway that presents another certificate cannot resume the session and
// is refused by the pin, on whichever connection it happens.
TEST_F(QXClientSessions, AnotherCertificateIsRefusedOnAConnectionMadeAgain) {
    client.setCertificateMode(QXCLIENT_CERT_THUMBPRINT);
    ASSERT_EQ(client.testServerConnection(), 0);
    ASSERT_EQ(get(), 0);
    ASSERT_EQ(get(), 0);  // resumed
    ASSERT_TRUE(peer.otherCertificateFrom(2));
    LogCapture log;
    EXPECT_NE(get(), 0);
    EXPECT_EQ(peer.accepted(), 3);
    EXPECT_EQ(Settled([&] { return peer.fullHandshakes(); }, 2), 2);
    EXPECT_EQ(peer.resumedHandshakes(), 1);
    EXPECT_EQ(peer.requestCount(), 2);
    EXPECT_NE(log.text().find("Server certificate thumbprint mismatch"), std::string::npos)
        << log.text();
}

// Requests sent ahead of their turn (pipelining). The peer's first
// connection reads every request sent ahead before it answers any, so a
// client that waited for each answer before sending the next request would
// stall here; each body is the target it answers, so an answer taken for
// another request's shows.
class QXClientAhead : public ::testing::Test {
protected:
    // What the first connection does once all requests sent ahead are in.
    enum FirstConnection {
        kAllInOneWrite,   // every answer in one write, then the next in turn
        kFirstThenEnds,   // the first answer, then the connection ends
        kFirstSaysClose,  // the first answer says "Connection: close"
    };

    static std::string TargetOf(const std::string &head) {
        size_t sp = head.find(' ');
        return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    }
    // A conditional request is answered 304, with a length that is no
    // body's.
    static std::string Answer(const std::string &head, bool close = false) {
        if (head.find("If-None-Match: \"v1\"") != std::string::npos)
            return "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n";
        std::string body = TargetOf(head);
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
               (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
    }
    static ScriptedPeer::Script Script(FirstConnection first, size_t ahead) {
        return [first, ahead](PeerConn &c) {
            std::string head;
            if (c.index() == 0) {
                // The first request, before any went ahead, is answered in
                // turn (it brings the client the TLS session ticket).
                if (!c.readRequest(&head) || !c.write(Answer(head))) return;
                std::vector<std::string> heads;
                while (heads.size() < ahead && c.readRequest(&head)) heads.push_back(head);
                if (heads.size() < ahead) return;
                if (first != kAllInOneWrite) {
                    c.write(Answer(heads[0], first == kFirstSaysClose));
                    c.closeNotify();  // an orderly end keeps the session resumable
                    return;
                }
                std::string all;
                for (const std::string &h : heads) all += Answer(h);
                if (!c.write(all)) return;
            }
            while (c.readRequest(&head)) c.write(Answer(head));
        };
    }
    // Asks for each target in turn; each answer must be its own.
    static void ExpectOwnAnswers(TestClient &client, const std::vector<std::string> &targets) {
        for (const std::string &t : targets) {
            QXStr body;
            ASSERT_EQ(client.httpGet(t.c_str(), body), 0) << t;
            EXPECT_EQ(std::string(body.c_str()), t);
        }
    }
    // The client of `peer`, connected, its first request answered.
    static void Open(TestClient &client, const ScriptedPeer &peer) {
        PointAt(client, peer);
        client.setCertificateMode(QXCLIENT_CERT_THUMBPRINT);
        ASSERT_EQ(client.testServerConnection(), 0);
        QXStr body;
        ASSERT_EQ(client.httpGet("/first", body), 0);
        EXPECT_STREQ(body.c_str(), "/first");
    }
};

TEST_F(QXClientAhead, AnswersAreTakenByTheirOwnRequests) {
    struct Case {
        const char *name;
        FirstConnection first;
        std::vector<std::string> ahead;  // "!" first: conditional
        std::vector<std::string> asked;  // in this order, after all went ahead
        int connections;
        int requests;  // request heads at the peer after the first, those sent again included
    };
    const Case cases[] = {
        // Answers that arrive together, a body-less 304 among them.
        {"back to back",
         kAllInOneWrite,
         {"/a", "!/b", "/c", "/d"},
         {"/a", "!/b", "/c", "/d"},
         1,
         4},
        // No answer to /b can come: it is asked again on a new connection,
        // /c after it in turn.
        {"connection ends", kFirstThenEnds, {"/a", "/b", "/c"}, {"/a", "/b", "/c"}, 2, 5},
        {"connection closes", kFirstSaysClose, {"/a", "/b", "/c"}, {"/a", "/b", "/c"}, 2, 5},
        // Asked in another order than sent: the answers that came are not
        // taken; everything is asked again in turn.
        {"other order", kAllInOneWrite, {"/a", "/b"}, {"/b", "/a"}, 2, 4},
        // A condition added since makes another request.
        {"other condition", kAllInOneWrite, {"/a", "/b"}, {"/a", "!/b"}, 2, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(ResumingGateway(), Script(c.first, c.ahead.size()));
        ASSERT_TRUE(peer.ok());
        TestClient client;
        Open(client, peer);
        QXValidators stored;
        ASSERT_TRUE(stored.etag.assign("\"v1\""));
        auto conditional = [](const std::string &spec) { return spec[0] == '!'; };
        auto target = [](const std::string &spec) {
            return spec[0] == '!' ? spec.substr(1) : spec;
        };
        for (const std::string &spec : c.ahead)
            EXPECT_EQ(
                client.httpGetAhead(target(spec).c_str(), conditional(spec) ? &stored : nullptr), 0)
                << spec;
        for (const std::string &spec : c.asked) {
            QXStr body;
            if (conditional(spec)) {
                QXStringSink sink(body);
                QXValidators received;
                EXPECT_EQ(client.httpGetConditional(target(spec).c_str(), sink, stored, received),
                          QXCLIENT_NOT_MODIFIED)
                    << spec;
                EXPECT_STREQ(body.c_str(), "") << spec;
            } else {
                EXPECT_EQ(client.httpGet(target(spec).c_str(), body), 0) << spec;
                EXPECT_EQ(std::string(body.c_str()), spec);
            }
        }
        client.m_inet.close();
        EXPECT_EQ(Settled([&] { return peer.requestCount(); }, c.requests + 1), c.requests + 1);
        peer.finish();
        EXPECT_EQ(peer.accepted(), c.connections);
        // A connection made again resumes the session.
        EXPECT_EQ(peer.fullHandshakes(), 1);
    }
}

// A gateway that answers and closes while requests are still being sent
// ahead: sending fails, the answers that came are still taken, and what
// could not go ahead is asked for in turn on a new connection.
TEST_F(QXClientAhead, AnswersThatCameSurviveAFailedSending) {
    std::atomic<bool> closed{false};
    ScriptedPeer peer(ResumingGateway(), [&](PeerConn &c) {
        std::string head;
        if (c.index() == 0) {
            std::string a, b;
            if (!c.readRequest(&head) || !c.write(Answer(head))) return;
            if (!c.readRequest(&a) || !c.readRequest(&b)) return;
            c.write(Answer(a) + Answer(b, true));
            c.closeNotify();
            ::shutdown(c.fd(), SHUT_RDWR);
            closed = true;
            return;
        }
        while (c.readRequest(&head)) c.write(Answer(head));
    });
    ASSERT_TRUE(peer.ok());
    TestClient client;
    Open(client, peer);
    ASSERT_EQ(client.httpGetAhead("/a", nullptr), 0);
    ASSERT_EQ(client.httpGetAhead("/b", nullptr), 0);
    for (int i = 0; i < 500 && !closed; ++i) usleep(2000);
    ASSERT_TRUE(closed);
    // The first write after the gateway's close may still be taken by the
    // kernel; the gateway's reset fails a later one.
    int failedAt = -1;
    for (int i = 0; i < 20 && failedAt < 0; ++i) {
        std::string t = "/c" + std::to_string(i);
        if (client.httpGetAhead(t.c_str(), nullptr) != 0) failedAt = i;
        usleep(20000);
    }
    ASSERT_GE(failedAt, 0);
    EXPECT_NE(client.httpGetAhead("/late", nullptr), 0);  // nothing more on it
    ExpectOwnAnswers(client, {"/a", "/b", "/c0", "/late"});
    client.m_inet.close();
    peer.finish();
    EXPECT_EQ(peer.accepted(), 2);
    // /first, /a and /b on the first connection; /c0 and /late on the next.
    EXPECT_EQ(peer.requestCount(), 5);
}

// At most QXINET_MAX_AHEAD requests wait on one connection; the one past
// the bound is asked in turn, on the same connection.
TEST_F(QXClientAhead, ABoundedNumberWaits) {
    ScriptedPeer peer(ResumingGateway(), Script(kAllInOneWrite, QXINET_MAX_AHEAD));
    ASSERT_TRUE(peer.ok());
    TestClient client;
    Open(client, peer);
    std::vector<std::string> targets;
    for (int i = 0; i <= QXINET_MAX_AHEAD; ++i) {
        targets.push_back("/" + std::to_string(i));
        EXPECT_EQ(client.httpGetAhead(targets.back().c_str(), nullptr) == 0, i < QXINET_MAX_AHEAD)
            << targets.back();
    }
    ExpectOwnAnswers(client, targets);
    client.m_inet.close();
    peer.finish();
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(peer.requestCount(), 1 + QXINET_MAX_AHEAD + 1);
}

// Nothing goes ahead where no answer is sure to follow on the connection:
// before it is made, and after an answer that closes it.
TEST_F(QXClientAhead, OnlyOnAConnectionThatStays) {
    ScriptedPeer peer(ResumingGateway());
    ASSERT_TRUE(peer.ok());
    peer.route("/", ClosingOk());
    TestClient client;
    PointAt(client, peer);
    client.setCertificateMode(QXCLIENT_CERT_THUMBPRINT);
    EXPECT_NE(client.httpGetAhead("/a", nullptr), 0);  // nothing open
    EXPECT_FALSE(client.m_inet.isOpen());              // and nothing opened for it
    QXStr body;
    ASSERT_EQ(client.httpGet("/a", body), 0);
    EXPECT_NE(client.httpGetAhead("/b", nullptr), 0);  // the answer said close
    ASSERT_EQ(client.httpGet("/b", body), 0);
    EXPECT_STREQ(body.c_str(), "ok");
    client.m_inet.close();
    peer.finish();
    EXPECT_EQ(peer.accepted(), 2);
    EXPECT_EQ(peer.requestCount(), 2);
}

}  // namespace
