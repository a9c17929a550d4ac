// The gateway client reaching the nginx test gateway through authenticating
// proxies: squid with Basic (right, wrong and missing credentials, a proxy
// that closes after every answer), squid with NTLM (whose challenge is
// malformed and must be refused), and the scripted NTLM proxy for the full
// NTLM tunnel on one connection and across reconnects, the scheme choice,
// malformed challenges, and what reaches the log.
#include "gwclient/qxclient.h"

#include "common/log_capture.h"
#include "common/nginx_gateway.h"
#include "common/squid_proxy.h"
#include "gwclient/http_connection.h"
#include "gwclient/ntlm.h"
#include "gwclient/ntlm_proxy.h"
#include "gwclient/proxy_auth.h"
#include "gwclient/qxinet.h"
#include "trust/qxssl.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using gwtest::NtlmProxy;
using gwtest::PeerOptions;
using gwtest::ProxyConnect;
using gwtest::Unbase64;
using gwtest::Wide;
using wexltest::LogCapture;
using wexltest::NginxGateway;
using wexltest::PeerConn;
using wexltest::ScriptedPeer;
using wexltest::SquidLogEntry;
using wexltest::SquidProxy;

namespace {

const char kPassword[] = "Zorvatel-1";

// The message type of an "NTLM <base64>" value; 0 when it is none.
uint32_t NtlmType(const std::string &value) {
    std::string m;
    if (value.compare(0, 5, "NTLM ") != 0 || !Unbase64(value.substr(5), &m)) return 0;
    return gwtest::GetU32(m, 8);
}

// Records the traffic between the client and a real proxy: every byte the
// client sends and every byte the proxy answers, per connection, relayed
// unchanged.
class RecordingRelay {
public:
    explicit RecordingRelay(int proxyPort)
        : m_proxyPort(proxyPort),
          m_server(PeerOptions(nullptr), [this](PeerConn &c) { relay(c); }) {}
    int port() const { return m_server.port(); }
    void finish() { m_server.finish(); }
    // After finish():
    const std::vector<std::string> &sent() const { return m_sent; }
    const std::vector<std::string> &answered() const { return m_answered; }

private:
    void relay(PeerConn &c) {
        m_sent.emplace_back();
        m_answered.emplace_back();
        int up = wexltest::ConnectLoopback(m_proxyPort, false);
        if (up < 0) return;
        int fds[2] = {c.fd(), up};
        std::string *logs[2] = {&m_sent.back(), &m_answered.back()};
        char buf[16384];
        for (bool done = false; !done && !m_server.stopping();) {
            struct pollfd pfd[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (poll(pfd, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = recv(fds[i], buf, sizeof(buf), 0);
                if (n <= 0 || send(fds[1 - i], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    done = true;
                    break;
                }
                logs[i]->append(buf, static_cast<size_t>(n));
            }
        }
        close(up);
    }

    int m_proxyPort;
    std::vector<std::string> m_sent;
    std::vector<std::string> m_answered;
    ScriptedPeer m_server;  // last: it serves as soon as it is made
};

// Values of a header in every message of a recorded stream.
std::vector<std::string> HeaderValues(const std::string &stream, const std::string &name) {
    std::vector<std::string> out;
    std::string key = "\r\n" + name + ": ";
    for (size_t at = stream.find(key); at != std::string::npos; at = stream.find(key, at + 1)) {
        size_t start = at + key.size();
        out.push_back(stream.substr(start, stream.find("\r\n", start) - start));
    }
    return out;
}

class ProxyAuthGateway : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gw = new NginxGateway();
        ASSERT_TRUE(gw->ok()) << gw->error();
        gw->writeFile("zarn/home", "home page");
        ASSERT_TRUE(gw->start()) << gw->error();
    }
    static void TearDownTestSuite() {
        delete gw;
        gw = nullptr;
    }
    void SetUp() override {
        client.reset(new QXClient());
        client->setURL(gw->baseUrl().c_str());
        client->setServerCertificateDigest(gw->certSha256().c_str());
    }
    // GET of the home page through the proxy; answers the client's result.
    int fetchHome(int proxyPort, const char *user, const char *password) {
        client->setProxy("127.0.0.1", proxyPort, user, password);
        QXStr body;
        int rc = client->httpGet("/zarn/home", body);
        if (rc == QXCLIENT_E_SUCCESS) {
            EXPECT_STREQ(body.c_str(), "home page");
        }
        return rc;
    }
    // Opens QXInet directly, as the client would, and answers its code.
    int openInet(int proxyPort, const char *user, const char *password) {
        QXInet inet("wexl-test", 0);
        inet.setThumbprint(gw->certSha256().c_str());
        EXPECT_EQ(inet.setProxy("127.0.0.1", proxyPort, user, password), 0);
        int rc = inet.open("127.0.0.1", gw->port(), 2, nullptr, 0, 0, 10, nullptr);
        inet.close();
        return rc;
    }

    static NginxGateway *gw;
    std::unique_ptr<QXClient> client;
};

NginxGateway *ProxyAuthGateway::gw = nullptr;

// --- squid, Basic ------------------------------------------------------

TEST_F(ProxyAuthGateway, SquidBasicLetsTheRightCredentialsThrough) {
    SquidProxy squid;
    ASSERT_TRUE(squid.ok()) << squid.error();
    ASSERT_TRUE(squid.addBasicUser("alice", kPassword)) << squid.error();
    ASSERT_TRUE(squid.start()) << squid.error();

    LogCapture log;
    ASSERT_EQ(fetchHome(squid.port(), "alice", kPassword), QXCLIENT_E_SUCCESS);
    client.reset();  // squid logs the tunnel when it ends
    std::string connect = "127.0.0.1:" + std::to_string(gw->port());
    std::vector<SquidLogEntry> entries = squid.waitForConnects(2);
    ASSERT_EQ(entries.size(), 2u) << squid.accessLog();
    EXPECT_EQ(entries[0].status, 407);
    EXPECT_EQ(entries[0].url, connect);
    EXPECT_EQ(entries[1].status, 200);
    EXPECT_EQ(entries[1].method, "CONNECT");
    EXPECT_EQ(entries[1].user, "alice");
    EXPECT_NE(log.text().find("Starting Basic authentication"), std::string::npos);
    // Neither the password nor the header value reaches the log.
    EXPECT_EQ(log.text().find(kPassword), std::string::npos);
    EXPECT_EQ(log.text().find("YWxpY2U6"), std::string::npos);  // base64 of "alice:"
    EXPECT_EQ(log.text().find("Basic YWxp"), std::string::npos);
}

TEST_F(ProxyAuthGateway, SquidBasicRefusesWrongAndMissingCredentials) {
    SquidProxy squid;
    ASSERT_TRUE(squid.ok()) << squid.error();
    ASSERT_TRUE(squid.addBasicUser("alice", kPassword)) << squid.error();
    ASSERT_TRUE(squid.start()) << squid.error();

    struct Case {
        const char *what;
        const char *user;
        const char *password;
        int sentWithCredentials;  // CONNECT requests squid saw with a user name
    } cases[] = {
        {"wrong password", "alice", "wrong", 1},
        {"unknown user", "mallory", kPassword, 1},
        {"no credentials", nullptr, nullptr, 0},
        {"no password", "alice", nullptr, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        LogCapture log;
        size_t before = squid.waitForConnects(0).size();
        EXPECT_EQ(openInet(squid.port(), k.user, k.password), QXINET_E_PROXY_AUTH);
        EXPECT_NE(log.text().find("proxy credentials needed"), std::string::npos) << log.text();
        EXPECT_EQ(fetchHome(squid.port(), k.user, k.password), QXCLIENT_E_CONNECTION);
        client->m_inet.close();
        EXPECT_EQ(client->prepareInetAndOpen(false), QXCLIENT_E_PROXY_AUTH);
        client->m_inet.close();
        if (k.sentWithCredentials) {
            EXPECT_NE(log.text().find("Authentication failed"), std::string::npos);
        }
        // Every attempt: one 407 to the bare CONNECT, then one per retry
        // with credentials; never a tunnel.
        std::vector<SquidLogEntry> entries =
            squid.waitForConnects(before + (k.sentWithCredentials ? 6 : 3));
        EXPECT_EQ(entries.size(), before + (k.sentWithCredentials ? 6 : 3)) << squid.accessLog();
        for (size_t i = before; i < entries.size(); ++i) EXPECT_EQ(entries[i].status, 407);
        EXPECT_EQ(log.text().find("wrong"), std::string::npos);
        EXPECT_EQ(log.text().find(kPassword), std::string::npos);
    }
}

// A client that asks its user for proxy credentials when the proxy wants
// them: the hook fills in the client's own proxy texts.
class AskingClient : public QXClient {
public:
    bool onProxyAuthRequired(QXStr *, QXStr *, QXStr *user, QXStr *password, int *) override {
        ++calls;
        return user->assign(answerUser.c_str()) && password->assign(answerPassword.c_str());
    }
    int calls = 0;
    std::string answerUser;
    std::string answerPassword;
};

TEST_F(ProxyAuthGateway, SquidCredentialsSuppliedWhenTheClientIsAsked) {
    SquidProxy squid;
    ASSERT_TRUE(squid.ok()) << squid.error();
    ASSERT_TRUE(squid.addBasicUser("alice", kPassword)) << squid.error();
    ASSERT_TRUE(squid.start()) << squid.error();

    AskingClient asking;
    asking.setURL(gw->baseUrl().c_str());
    asking.setServerCertificateDigest(gw->certSha256().c_str());
    asking.setProxy("127.0.0.1", squid.port(), nullptr, nullptr);
    asking.answerUser = "alice";
    asking.answerPassword = kPassword;
    QXStr body;
    ASSERT_EQ(asking.httpGet("/zarn/home", body), QXCLIENT_E_SUCCESS);
    EXPECT_STREQ(body.c_str(), "home page");
    EXPECT_EQ(asking.calls, 1);
    asking.m_inet.close();

    // Credentials that keep being refused: the retries are bounded.
    AskingClient wrong;
    wrong.setURL(gw->baseUrl().c_str());
    wrong.setServerCertificateDigest(gw->certSha256().c_str());
    wrong.setProxy("127.0.0.1", squid.port(), "alice", "wrong");
    wrong.answerUser = "alice";
    wrong.answerPassword = "still wrong";
    EXPECT_EQ(wrong.prepareInetAndOpen(false), QXCLIENT_E_PROXY_AUTH);
    EXPECT_EQ(wrong.calls, QXCLIENT_MAX_PROXY_AUTH_RETRIES + 1);
}

TEST_F(ProxyAuthGateway, SquidClosingAfterEveryAnswerIsReachedByReconnecting) {
    SquidProxy squid;
    ASSERT_TRUE(squid.ok()) << squid.error();
    ASSERT_TRUE(squid.addBasicUser("alice", kPassword)) << squid.error();
    squid.persistentConnections(false);
    ASSERT_TRUE(squid.start()) << squid.error();

    RecordingRelay relay(squid.port());
    ASSERT_GT(relay.port(), 0);
    ASSERT_EQ(fetchHome(relay.port(), "alice", kPassword), QXCLIENT_E_SUCCESS);
    client.reset();  // closes the tunnel
    relay.finish();
    // The 407 came on the first connection, which squid closed; the
    // credentials went on a second one.
    ASSERT_EQ(relay.sent().size(), 2u);
    EXPECT_NE(relay.answered()[0].find("HTTP/1.1 407"), std::string::npos);
    EXPECT_TRUE(HeaderValues(relay.sent()[0], "Proxy-Authorization").empty());
    std::vector<std::string> auth = HeaderValues(relay.sent()[1], "Proxy-Authorization");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0], "Basic YWxpY2U6Wm9ydmF0ZWwtMQ==");
    EXPECT_EQ(relay.answered()[1].compare(0, 12, "HTTP/1.1 200"), 0);
}

// --- squid, NTLM -------------------------------------------------------

TEST_F(ProxyAuthGateway, SquidsMalformedNtlmChallengeIsRefused) {
    SquidProxy squid;
    ASSERT_TRUE(squid.ok()) << squid.error();
    squid.enableNtlm(true);
    ASSERT_TRUE(squid.start()) << squid.error();

    RecordingRelay relay(squid.port());
    ASSERT_GT(relay.port(), 0);
    LogCapture log;
    EXPECT_EQ(fetchHome(relay.port(), "alice", kPassword), QXCLIENT_E_CONNECTION);
    client->m_inet.close();
    // Opened directly, the client reports that the proxy needs credentials.
    EXPECT_EQ(client->prepareInetAndOpen(false), QXCLIENT_E_PROXY_AUTH);
    client->m_inet.close();
    relay.finish();

    std::string sent, answered;
    for (const std::string &s : relay.sent()) sent += s;
    for (const std::string &s : relay.answered()) answered += s;
    std::vector<std::string> auth = HeaderValues(sent, "Proxy-Authorization");
    ASSERT_FALSE(auth.empty()) << sent;
    // The negotiate message went out, and no authenticate message ever did.
    for (const std::string &v : auth) EXPECT_EQ(v, kNtlmNegotiateHeader);

    // Squid answered with a challenge whose target name lies outside it.
    std::vector<std::string> challenges;
    for (const std::string &v : HeaderValues(answered, "Proxy-Authenticate"))
        if (NtlmType(v) == 2) challenges.push_back(v);
    ASSERT_FALSE(challenges.empty()) << answered;
    std::string message;
    ASSERT_TRUE(Unbase64(challenges[0].substr(5), &message));
    EXPECT_GT(static_cast<uint64_t>(gwtest::GetU32(message, 16)) + gwtest::GetU16(message, 12),
              message.size());
    // Read from an exactly sized heap copy: a read outside it would be
    // caught by AddressSanitizer.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[message.size()]);
    memcpy(copy.get(), message.data(), message.size());
    NtlmChallenge parsed;
    EXPECT_FALSE(ntlm_read_challenge(copy.get(), message.size(), &parsed));
    QXUtilMemPool pool;
    EXPECT_EQ(create_ntlm_credentials(challenges[0].c_str(), "alice", kPassword, nullptr, &pool),
              nullptr);

    EXPECT_NE(log.text().find("Starting NTLM authentication"), std::string::npos);
    EXPECT_NE(log.text().find("Step 2 of NTLM authentication"), std::string::npos);
    EXPECT_NE(log.text().find("Authentication failed"), std::string::npos);
    EXPECT_NE(log.text().find("proxy credentials needed"), std::string::npos);
}

// --- scripted NTLM proxy -----------------------------------------------

std::vector<std::string> AuthorizationsOf(const std::vector<ProxyConnect> &connects) {
    std::vector<std::string> out;
    for (const ProxyConnect &c : connects) out.push_back(c.authorization);
    return out;
}

TEST_F(ProxyAuthGateway, NtlmTunnelOnOneConnectionWhenTheProxyKeepsIt) {
    NtlmProxy::Options options;
    options.password = kPassword;
    NtlmProxy proxy(options);
    ASSERT_GT(proxy.port(), 0);
    LogCapture log;
    ASSERT_EQ(fetchHome(proxy.port(), "alice", kPassword), QXCLIENT_E_SUCCESS);
    client.reset();
    proxy.finish();

    const std::vector<ProxyConnect> &c = proxy.connects();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].authorization, "");
    EXPECT_EQ(c[1].authorization, kNtlmNegotiateHeader);
    EXPECT_EQ(NtlmType(c[2].authorization), 3u);
    // Negotiate and authenticate on the same (second) connection.
    EXPECT_EQ(c[1].connection, 1);
    EXPECT_EQ(c[2].connection, 1);
    EXPECT_TRUE(proxy.responseMatched());
    EXPECT_EQ(proxy.tunnels(), 1);
    // No domain given: the challenge's target name stands in for it.
    EXPECT_EQ(proxy.lastFields().domain, Wide("WEXLDOM"));
    EXPECT_EQ(proxy.lastFields().user, Wide("alice"));
    EXPECT_EQ(proxy.lastFields().workstation, Wide("ZORVATEL"));
    EXPECT_EQ(proxy.lastAuthenticate().size(), 128u + 14u + 10u);

    // The log names the steps but carries no credentials.
    std::string text = log.text();
    EXPECT_NE(text.find("Starting NTLM authentication"), std::string::npos);
    EXPECT_NE(text.find("user: alice, domain: (null)"), std::string::npos) << text;
    EXPECT_NE(text.find("continue connection"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("TlRMTVNTUAAB"), std::string::npos);  // negotiate message
    EXPECT_EQ(text.find("TlRMTVNTUAAD"), std::string::npos);  // authenticate message
    EXPECT_EQ(text.find(c[2].authorization.substr(5, 40)), std::string::npos);
}

TEST_F(ProxyAuthGateway, NtlmTunnelAcrossReconnectsWhenTheProxyCloses) {
    NtlmProxy::Options options;
    options.password = kPassword;
    options.closeAfter407 = true;
    NtlmProxy proxy(options);
    ASSERT_GT(proxy.port(), 0);
    ASSERT_EQ(fetchHome(proxy.port(), "alice", kPassword), QXCLIENT_E_SUCCESS);
    client.reset();
    proxy.finish();

    const std::vector<ProxyConnect> &c = proxy.connects();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(AuthorizationsOf(c)[1], kNtlmNegotiateHeader);
    EXPECT_EQ(NtlmType(c[2].authorization), 3u);
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].connection, static_cast<int>(i));
    EXPECT_TRUE(proxy.responseMatched());
    EXPECT_EQ(proxy.tunnels(), 1);
}

// A connect that completes at once (a blocking socket) must not start the
// rounds again after the reconnect that authentication asks for: the
// challenge would be taken for a first 407 and the negotiate message sent
// for ever.
TEST_F(ProxyAuthGateway, AReconnectCompletingAtOnceKeepsTheRound) {
    for (bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "proxy closes" : "proxy keeps the connection");
        NtlmProxy::Options options;
        options.password = kPassword;
        options.closeAfter407 = closes;
        NtlmProxy proxy(options);
        ASSERT_GT(proxy.port(), 0);

        QXSSLContext ctx{};
        ASSERT_EQ(QXSSL_set_thumbprint(&ctx, gw->certSha256().c_str()), 0);
        ASSERT_EQ(QXSSL_init(&ctx, 0), 0);
        struct sockaddr_in gwAddr = wexltest::LoopbackAddress(gw->port());
        gwAddr.sin_addr.s_addr = 0;  // the proxy resolves the gateway
        struct sockaddr_in px = wexltest::LoopbackAddress(proxy.port());
        ProxySettings settings(reinterpret_cast<sockaddr *>(&px), sizeof(px));
        settings.set_credentials("alice", kPassword, nullptr);
        {
            QXHTTPConnection conn(reinterpret_cast<sockaddr *>(&gwAddr), sizeof(gwAddr),
                                  "127.0.0.1", nullptr, 0);
            conn.set_ssl_context(&ctx);
            conn.set_proxy(&settings);
            conn.set_non_blocking(false);
            EXPECT_EQ(conn.timed_connect(10), QXHTTP_COMPLETE) << conn.get_sys_err();
            EXPECT_EQ(conn.get_state(), QXCONN_CONNECTED);
            conn.disconnect();
        }
        QXSSL_cleanup(&ctx);
        proxy.finish();
        EXPECT_EQ(proxy.tunnels(), 1);
        std::vector<std::string> auth = AuthorizationsOf(proxy.connects());
        ASSERT_EQ(auth.size(), 3u);
        EXPECT_EQ(auth[1], kNtlmNegotiateHeader);
        EXPECT_EQ(NtlmType(auth[2]), 3u);
    }
}

// A proxy of a current Windows domain: its challenge carries target
// information, and only a version 2 answer opens the tunnel. The password
// and the user name are not ASCII; the proxy checks the answer with its own
// UTF-16LE (iconv) and HMAC-MD5.
TEST_F(ProxyAuthGateway, NtlmVersion2WithNonAsciiCredentials) {
    std::string stamp("\x00\x90\xd3\x36\xb7\x34\xc3\x01", 8);
    struct Case {
        const char *what;
        std::string info;
        std::string password;
    } cases[] = {
        {"target information with the server's time",
         gwtest::AvPair(2, gwtest::Utf16le("WEXLDOM")) + gwtest::AvPair(1, gwtest::Utf16le("PX")) +
             gwtest::AvPair(7, stamp) + gwtest::AvPair(0, ""),
         "Z\xc3\xb6rv\xc3\xa4tel-\xe2\x82\xac"
         "1"},
        {"target information without a time",
         gwtest::AvPair(2, gwtest::Utf16le("WEXLDOM")) + gwtest::AvPair(0, ""),
         "p\xc3\xa4ss\xf0\x9f\x94\x91"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NtlmProxy::Options options;
        options.password = c.password;
        options.user = "j\xc3\xbcrgen";
        options.userUpper = "J\xc3\x9cRGEN";
        options.targetInfo = c.info;
        NtlmProxy proxy(options);
        ASSERT_GT(proxy.port(), 0);
        LogCapture log;
        ASSERT_EQ(fetchHome(proxy.port(), options.user.c_str(), c.password.c_str()),
                  QXCLIENT_E_SUCCESS);
        client->m_inet.close();
        proxy.finish();
        EXPECT_TRUE(proxy.responseMatched());
        EXPECT_EQ(proxy.tunnels(), 1);
        EXPECT_EQ(proxy.lastFields().nt.size(), 48u + c.info.size());
        EXPECT_EQ(log.text().find(c.password), std::string::npos);
    }
    // The wrong password gets no tunnel.
    NtlmProxy::Options options;
    options.password = "right";
    options.targetInfo = gwtest::AvPair(2, gwtest::Utf16le("D")) + gwtest::AvPair(0, "");
    NtlmProxy proxy(options);
    ASSERT_GT(proxy.port(), 0);
    EXPECT_EQ(openInet(proxy.port(), "alice", "wrong"), QXINET_E_PROXY_AUTH);
    proxy.finish();
    EXPECT_FALSE(proxy.responseMatched());
    EXPECT_EQ(proxy.tunnels(), 0);
}

TEST_F(ProxyAuthGateway, NtlmDomainFromABackslashInTheUserText) {
    NtlmProxy::Options options;
    options.password = kPassword;
    NtlmProxy proxy(options);
    ASSERT_GT(proxy.port(), 0);
    ASSERT_EQ(fetchHome(proxy.port(), "CORP\\alice", kPassword), QXCLIENT_E_SUCCESS);
    client.reset();
    proxy.finish();
    EXPECT_TRUE(proxy.responseMatched());
    EXPECT_EQ(proxy.lastFields().domain, Wide("CORP"));
    EXPECT_EQ(proxy.lastFields().user, Wide("alice"));
}

TEST_F(ProxyAuthGateway, NtlmWithTheWrongPasswordEndsWithCredentialsNeeded) {
    NtlmProxy::Options options;
    options.password = kPassword;
    NtlmProxy proxy(options);
    ASSERT_GT(proxy.port(), 0);
    EXPECT_EQ(openInet(proxy.port(), "alice", "wrong"), QXINET_E_PROXY_AUTH);
    proxy.finish();
    EXPECT_FALSE(proxy.responseMatched());
    EXPECT_EQ(proxy.tunnels(), 0);
    // Bare, negotiate, authenticate: the 407 to the authenticate ends it.
    EXPECT_EQ(proxy.connects().size(), 3u);
}

TEST_F(ProxyAuthGateway, MalformedNtlmChallengesEndTheAttempt) {
    std::string good = gwtest::ChallengeMessage("12345678", Wide("DOM"));
    std::string outside = good;
    gwtest::PutU32(outside, 16, 0x7FFFFFF0);
    std::string big = gwtest::ChallengeMessage("12345678", std::string(1100, 'x'));
    struct Case {
        const char *what;
        std::string value;
    } cases[] = {
        {"too short", "NTLM " + gwtest::Base64(good.substr(0, 31))},
        {"target name outside", "NTLM " + gwtest::Base64(outside)},
        {"bad base64", "NTLM " + gwtest::Base64(good).replace(4, 2, "!!")},
        {"over 1024 bytes", "NTLM " + gwtest::Base64(big)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        NtlmProxy::Options options;
        options.password = kPassword;
        options.challengeValue = k.value;
        NtlmProxy proxy(options);
        ASSERT_GT(proxy.port(), 0);
        EXPECT_EQ(openInet(proxy.port(), "alice", kPassword), QXINET_E_PROXY_AUTH);
        EXPECT_EQ(fetchHome(proxy.port(), "alice", kPassword), QXCLIENT_E_CONNECTION);
        client->m_inet.close();
        proxy.finish();
        // No authenticate header: the negotiate header goes again, and the
        // next 407 ends the attempt.
        std::vector<std::string> auth = AuthorizationsOf(proxy.connects());
        ASSERT_EQ(auth.size(), 6u);
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(auth[3 * attempt], "");
            EXPECT_EQ(auth[3 * attempt + 1], kNtlmNegotiateHeader);
            EXPECT_EQ(auth[3 * attempt + 2], kNtlmNegotiateHeader);
        }
        EXPECT_EQ(proxy.tunnels(), 0);
    }
}

TEST_F(ProxyAuthGateway, SchemeChoiceAmongTheOffers) {
    struct Case {
        const char *what;
        std::vector<std::string> offers;
        std::string secondAuthorization;  // "" when no second CONNECT is sent
        int result;
    } cases[] = {
        {"Basic then NTLM", {"Basic realm=\"wexl\"", "NTLM"}, kNtlmNegotiateHeader, 0},
        {"NTLM then Basic", {"ntlm", "Basic realm=\"wexl\""}, kNtlmNegotiateHeader, 0},
        {"Basic only", {"Basic realm=\"wexl\""}, "Basic YWxpY2U6Wm9ydmF0ZWwtMQ==", -15},
        {"Negotiate only", {"Negotiate"}, "", -15},
        {"Digest and Negotiate", {"Digest realm=\"x\"", "Negotiate"}, "", -15},
        // NTLM wins wherever it stands, also behind three other offers.
        {"NTLM fourth",
         {"Negotiate", "Digest realm=\"x\"", "Basic realm=\"wexl\"", "NTLM"},
         kNtlmNegotiateHeader,
         0},
        {"NTLMv9 is another scheme",
         {"NTLMv9", "Basic realm=\"wexl\""},
         "Basic YWxpY2U6Wm9ydmF0ZWwtMQ==",
         -15},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        NtlmProxy::Options options;
        options.password = kPassword;
        options.offers = k.offers;
        NtlmProxy proxy(options);
        ASSERT_GT(proxy.port(), 0);
        EXPECT_EQ(openInet(proxy.port(), "alice", kPassword), k.result);
        proxy.finish();
        std::vector<std::string> auth = AuthorizationsOf(proxy.connects());
        ASSERT_FALSE(auth.empty());
        EXPECT_EQ(auth[0], "");
        if (k.secondAuthorization.empty()) {
            EXPECT_EQ(auth.size(), 1u);
        } else {
            ASSERT_GE(auth.size(), 2u);
            EXPECT_EQ(auth[1], k.secondAuthorization);
        }
    }
}

}  // namespace
