// The HTTP client facade against real peers: nginx on loopback for
// requests, cookies, keep-alive and bodies, and a small TLS listener in the
// test that captures the exact bytes of one request.
#include "gwclient/qxinet.h"

#include "common/home.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/scripted_peer.h"
#include "gwclient/tls_peers.h"
#include "trust/qxssl.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using wexltest::AccessLogEntry;
using wexltest::NginxGateway;
using wexltest::ScriptedPeer;

namespace {

// Access log entries whose request line names `path`.
std::vector<AccessLogEntry> EntriesFor(const std::vector<AccessLogEntry> &all,
                                       const std::string &path) {
    // The path is searched with a space on each side, so it does not also match a longer request
    // path that merely starts with it.
    std::vector<AccessLogEntry> out;
    for (const AccessLogEntry &e : all) {
        if (e.request.find(" " + path + " ") != std::string::npos) out.push_back(e);
    }
    return out;
}

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// One nginx gateway is shared by every test in the suite. Its access log grows across tests, so
// each test reads only the entries written after logBase.
class QXInetGateway : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gw = new NginxGateway();
        ASSERT_TRUE(gw->ok()) << gw->error();
        // All pages and locations are declared here, before start() runs the gateway.
        gw->writeFile("zarn/home", "home page");
        // /short/one keeps an idle connection open for only one second. The reconnect test at the
        // end depends on this.
        gw->addLocation("location = /short/one { keepalive_timeout 1; return 200 \"s\"; }");
        gw->writeFile("zarn/other", "other page");
        gw->writeFile("ka/one", "first");
        gw->writeFile("ka/two", "second");
        gw->writeFile("close/after", "after close");
        // /set answers three Set-Cookie headers: one with a path and secure, one with no
        // attributes, and one scoped to /other.
        gw->addCookiePage("/set", {"QXID=abc; path=/; secure", "plain=v", "scoped=s; path=/other"},
                          "cookies set");
        // These are the eleven cookies c1=1 through c11=11, used by the test that keeps only the
        // first ten.
        std::vector<std::string> eleven;
        for (int i = 1; i <= 11; ++i)
            eleven.push_back("c" + std::to_string(i) + "=" + std::to_string(i));
        gw->addCookiePage("/eleven", eleven, "eleven");
        // keepalive_timeout 0 makes nginx end the connection right after it answers /close/first.
        gw->addLocation(
            "location = /close/first { keepalive_timeout 0; default_type text/plain; "
            "return 200 \"closing\"; }");
        // The Location value is "/" plus 1022 letters, which is 1023 characters and fits a
        // 1024-byte buffer with its terminator. /loc1024 gives 1024 characters, one too many.
        gw->addLocation("location = /loc1023 { return 302 \"/" + Repeat('a', 1022) + "\"; }");
        gw->addLocation("location = /loc1024 { return 302 \"/" + Repeat('b', 1023) + "\"; }");
        gw->addLocation("location = /empty { default_type text/plain; return 200 \"\"; }");
        // The size is 8 MiB plus 123 bytes. This is not a multiple of any power-of-two buffer, so
        // a body cut short or padded would show in the length.
        largeFile = gw->writeRandomFile("large.bin", 8 * 1024 * 1024 + 123);
        ASSERT_TRUE(gw->start()) << gw->error();
    }
    static void TearDownTestSuite() {
        delete gw;
        gw = nullptr;
    }

    // logBase records how many log entries the earlier tests left behind.
    void SetUp() override { logBase = gw->accessLogEntries().size(); }
    // Access log entries written since the test began, waiting for `count`.
    std::vector<AccessLogEntry> newEntries(size_t count) {
        // This waits until the log holds logBase + count entries, then drops the first logBase.
        // std::min keeps the slice in range if the wait returned fewer entries than that.
        auto all = gw->waitForAccessLog(logBase + count);
        return std::vector<AccessLogEntry>(all.begin() + std::min(logBase, all.size()), all.end());
    }
    size_t logBase = 0;

    int openGateway(QXInet &inet) {
        // The connection is HTTPS to the shared gateway with no local bind address. open() answers
        // 0 on success.
        return inet.open(gw->host().c_str(), gw->port(), QXURL_SCHEME_HTTPS, nullptr, 0, 0, 10,
                         nullptr);
    }
    // GET `uri`; answers the status, the body in `body`.
    int get(QXInet &inet, const char *uri, std::string *body = nullptr) {
        // -1 means the send or the status failed, and -2 means the body failed. This lets a caller
        // comparing against a status see which stage went wrong.
        if (inet.httpSendRequest("GET", uri, "1.0") != 0) return -1;
        int code = 0;
        if (inet.httpGetResponseCode(&code) != 0) return -1;
        QXStr text;
        if (inet.httpRecvResponse(text) != 0) return -2;
        // The caller's string is written only after a whole exchange succeeds.
        if (body) body->assign(text.c_str(), text.length());
        return code;
    }

    // Opens `inet` to a scripted peer (HTTPS on 127.0.0.1).
    static int openScripted(QXInet &inet, const ScriptedPeer &server) {
        return inet.open("127.0.0.1", server.port(), QXURL_SCHEME_HTTPS, nullptr, 0, 0, 10,
                         nullptr);
    }
    // After a first exchange with `server` that went wrong (or was left
    // unread): GET `next` is answered with the scripted "ok" page, and the
    // two requests came on one connection or on two.
    void expectNextExchangeSound(QXInet &inet, ScriptedPeer &server, const char *next,
                                 bool sameConnection) {
        // The QXInet is closed before server.finish(), so the peer sees the connection end.
        // connections() then tags each recorded request with the connection it arrived on.
        std::string body;
        EXPECT_EQ(get(inet, next, &body), 200);
        EXPECT_EQ(body, "ok");
        inet.close();
        server.finish();
        ASSERT_EQ(server.requests().size(), 2u);
        if (sameConnection) {
            EXPECT_EQ(server.connections()[0], server.connections()[1]);
        } else {
            EXPECT_NE(server.connections()[0], server.connections()[1]);
        }
    }
    // GETs `first` then, after `pauseUs`, `second` through one QXInet opened
    // to the gateway; a non-null body is the page expected. Answers the
    // single access log entry of each request through *a and *b.
    void getTwo(const char *first, const char *firstBody, const char *second,
                const char *secondBody, AccessLogEntry *a, AccessLogEntry *b,
                useconds_t pauseUs = 0) {
        // Both GETs go through this one object, so any reuse or reconnect shows up in the
        // gateway's connection fields.
        QXInet inet("", 0);
        ASSERT_EQ(openGateway(inet), 0);
        std::string body;
        EXPECT_EQ(get(inet, first, &body), 200);
        if (firstBody) {
            EXPECT_EQ(body, firstBody);
        }
        if (pauseUs) usleep(pauseUs);
        EXPECT_EQ(get(inet, second, &body), 200);
        if (secondBody) {
            EXPECT_EQ(body, secondBody);
        }
        // Exactly two new entries are expected. EntriesFor separates them by path, so their order
        // in the log does not matter.
        auto entries = newEntries(2);
        auto one = EntriesFor(entries, first);
        auto two = EntriesFor(entries, second);
        ASSERT_EQ(one.size(), 1u);
        ASSERT_EQ(two.size(), 1u);
        *a = one[0];
        *b = two[0];
    }

    static NginxGateway *gw;
    static std::string largeFile;
};

// These are the definitions of the static fixture members that SetUpTestSuite fills.
NginxGateway *QXInetGateway::gw = nullptr;
std::string QXInetGateway::largeFile;

TEST_F(QXInetGateway, SendsDefaultHeadersInOrderWithPathMatchingCookies) {
    ScriptedPeer server(ScriptedPeer::Options::Tls(gw->certPath(), gw->keyPath()),
                        ScriptedPeer::InTurn({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}));
    ASSERT_GT(server.port(), 0);
    QXInet inet("", 0);
    // The cookie scoped to /other must not appear in a request for /zarn/home.
    ASSERT_EQ(QXINET_OK, inet.setCookies("sid=1", "/zarn"));
    ASSERT_EQ(QXINET_OK, inet.setCookies("far=2", "/other"));
    ASSERT_EQ(openScripted(inet, server), 0);
    ASSERT_EQ(inet.httpSendRequest("GET", "/zarn/home", "1.0"), 0);
    int code = 0;
    ASSERT_EQ(inet.httpGetResponseCode(&code), 0);
    EXPECT_EQ(code, 200);
    QXStr body;
    ASSERT_EQ(inet.httpRecvResponse(body), 0);
    EXPECT_STREQ(body.c_str(), "ok");
    inet.close();
    server.finish();
    ASSERT_EQ(server.requests().size(), 1u);
    // The whole request is compared byte for byte, so a change in header order, spelling or line
    // ends fails here. Host carries the name given to open(), without the port.
    EXPECT_EQ(server.requests()[0],
              "GET /zarn/home HTTP/1.0\r\n"
              "Accept: */*\r\n"
              "Accept-Language: en-us\r\n"
              "Connection: Keep-Alive\r\n"
              "User-Agent: qxclient/5.0\r\n"
              "Host: 127.0.0.1\r\n"
              "Cookie: sid=1\r\n"
              "\r\n");
}

// The rest of an unread answer must not be taken for the next answer: a
// redirect whose page arrives after its head, then the next exchange on the
// same connection.
TEST_F(QXInetGateway, ALateRedirectPageDoesNotSpoilTheNextAnswer) {
    // The 302 head announces 22 bytes, and the late page is exactly the 22 bytes of "HTTP/1.1 500
    // Stale\r\n\r\n". Left unread, it would look like a 500 answer to the next request.
    ScriptedPeer server(ScriptedPeer::Options::Tls(gw->certPath(), gw->keyPath()),
                        ScriptedPeer::InTurn(
                            {{"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 22\r\n\r\n",
                              "HTTP/1.1 500 Stale\r\n\r\n"},
                             {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
                            300));
    QXInet inet("", 0);
    ASSERT_EQ(openScripted(inet, server), 0);
    ASSERT_EQ(inet.httpSendRequest("GET", "/first", "1.0"), 0);
    int code = 0;
    ASSERT_EQ(inet.httpGetResponseCode(&code), 0);
    // Only the status is read here; httpRecvResponse is never called for the 302.
    EXPECT_EQ(code, 302);
    // The page was read off the line, so the connection was kept.
    expectNextExchangeSound(inet, server, "/next", true);
}

TEST_F(QXInetGateway, AHeadThatStallsFailsTheRequest) {
    // The first answer stops inside a header name and never completes.
    ScriptedPeer server(ScriptedPeer::Options::Tls(gw->certPath(), gw->keyPath()),
                        ScriptedPeer::InTurn({{"HTTP/1.1 200 OK\r\nContent-Le"},
                                              {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}));
    QXInet inet("", 0);
    inet.setTimeouts(1, 1);
    ASSERT_EQ(openScripted(inet, server), 0);
    // The stalled head is already reported by httpSendRequest. httpGetResponseCode then answers
    // the same error instead of a status.
    EXPECT_EQ(inet.httpSendRequest("GET", "/stall", "1.0"), QXINET_E_REQUEST);
    int code = 0;
    EXPECT_EQ(inet.httpGetResponseCode(&code), QXINET_E_REQUEST);
    // The half-read answer is left behind with its connection.
    expectNextExchangeSound(inet, server, "/after", false);
}

TEST_F(QXInetGateway, ABodyCutShortByTheTimeOutIsAFailure) {
    // The head announces 100 bytes, but only 10 follow.
    ScriptedPeer server(
        ScriptedPeer::Options::Tls(gw->certPath(), gw->keyPath()),
        ScriptedPeer::InTurn({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
                              {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}));
    QXInet inet("", 0);
    inet.setTimeouts(5, 1);
    ASSERT_EQ(openScripted(inet, server), 0);
    ASSERT_EQ(inet.httpSendRequest("GET", "/cut", "1.0"), 0);
    QXStr body;
    // The short body is an error; its 10 bytes are not handed out as a complete answer.
    EXPECT_EQ(inet.httpRecvResponse(body), QXINET_E_BODY);
    // The next request does not go into the half-read connection.
    expectNextExchangeSound(inet, server, "/after", false);
}

TEST_F(QXInetGateway, HostHeaderOfAnIPv6LiteralIsBracketed) {
    // Binding a socket to ::1 checks for IPv6 loopback before a second gateway is started. Without
    // it, the test is skipped.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 a6;
    memset(&a6, 0, sizeof(a6));
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    bool haveV6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a6), sizeof(a6)) == 0;
    if (fd >= 0) close(fd);
    if (!haveV6) GTEST_SKIP() << "no IPv6 loopback";

    NginxGateway v6;
    ASSERT_TRUE(v6.ok()) << v6.error();
    v6.listenIPv6(true);
    v6.writeFile("six", "over six");
    ASSERT_TRUE(v6.start()) << v6.error();
    // The URL parser hands open() a bare "::1" without brackets, so any brackets in the Host
    // header must be added by QXInet.
    QXURL url(("https://[::1]:" + std::to_string(v6.port()) + "/six").c_str());
    QXInet inet("agent/1", 0);
    ASSERT_EQ(
        inet.open(url.host().c_str(), url.port(), url.schemeKind(), nullptr, 0, 0, 10, nullptr), 0);
    std::string body;
    EXPECT_EQ(get(inet, url.path().c_str(), &body), 200);
    EXPECT_EQ(body, "over six");
    // nginx rejects a Host header of a bare "::1" with 400; a bracketed one
    // is accepted, so the 200 above shows the brackets.
    auto entries = v6.waitForAccessLog(1);
    ASSERT_EQ(entries.size(), 1u);
    // With an empty first argument, the scripted test above saw the default "qxclient/5.0". Here
    // the given agent is sent instead.
    EXPECT_EQ(entries[0].userAgent, "agent/1");
}

TEST_F(QXInetGateway, ReceivesCookiesAndSendsThemBack) {
    QXInet inet("", 0);
    ASSERT_EQ(openGateway(inet), 0);
    EXPECT_EQ(get(inet, "/set"), 200);

    QXStr value;
    // With false, only the value of the named cookie is answered. A null name with true answers
    // every cookie together with its attributes.
    ASSERT_EQ(inet.getCookies("QXID", value, false), 0);
    EXPECT_STREQ(value.c_str(), "abc");
    EXPECT_EQ(inet.getCookies("missing", value, false), QXINET_E_NOT_FOUND);
    QXStr all;
    ASSERT_EQ(inet.getCookies(nullptr, all, true), 0);
    std::string withAttrs = all.c_str();
    EXPECT_NE(withAttrs.find("QXID=abc; path=/; secure"), std::string::npos) << withAttrs;
    // A cookie that came without a path is stored with an empty path attribute.
    EXPECT_NE(withAttrs.find("plain=v; path="), std::string::npos) << withAttrs;
    EXPECT_NE(withAttrs.find("scoped=s; path=/other"), std::string::npos) << withAttrs;

    EXPECT_EQ(get(inet, "/zarn/home"), 200);
    // The file lives at zarn/other, so /other is a 404. The log still records the Cookie header
    // that was sent with it.
    EXPECT_EQ(get(inet, "/other"), 404);
    // The three entries are /set, /zarn/home and /other.
    auto entries = newEntries(3);
    auto home = EntriesFor(entries, "/zarn/home");
    ASSERT_FALSE(home.empty());
    const std::string &sent = home.back().cookie;
    // QXID travels with its attributes appended; a cookie without a path
    // goes everywhere; one scoped to /other does not go to /zarn/home.
    EXPECT_NE(sent.find("QXID=abc; path=/; secure"), std::string::npos) << sent;
    EXPECT_NE(sent.find("plain=v"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("scoped"), std::string::npos) << sent;
    auto other = EntriesFor(entries, "/other");
    ASSERT_FALSE(other.empty());
    EXPECT_NE(other.back().cookie.find("scoped=s"), std::string::npos) << other.back().cookie;
}

// Only the first ten Set-Cookie headers of one answer are kept, so c11 is dropped.
TEST_F(QXInetGateway, TakesAtMostTenSetCookieHeaders) {
    QXInet inet("", 0);
    ASSERT_EQ(openGateway(inet), 0);
    EXPECT_EQ(get(inet, "/eleven"), 200);
    QXStr v;
    EXPECT_EQ(inet.getCookies("c1", v, false), 0);
    EXPECT_EQ(inet.getCookies("c10", v, false), 0);
    // v holds the value of the last successful lookup, here c10.
    EXPECT_STREQ(v.c_str(), "10");
    EXPECT_EQ(inet.getCookies("c11", v, false), QXINET_E_NOT_FOUND);
}

TEST_F(QXInetGateway, SetCookiesSkipsAttributesAndReplacesByName) {
    QXInet inet("", 0);
    // The later x=3 replaces x=1 under the same name. The attributes path and secure, and the
    // "bare" part without '=', are not stored as cookies. A null path stores "/".
    ASSERT_EQ(QXINET_OK, inet.setCookies("x=1; path=/; y=2;secure=1;  bare ; z=a=b", nullptr));
    ASSERT_EQ(QXINET_OK, inet.setCookies("x=3", "/zarn"));
    // getCookies answers QXINET_E_NOT_OPEN before open(), as ResultCodesOutsideARequest shows, so
    // the jar is read only after opening.
    ASSERT_EQ(openGateway(inet), 0);
    QXStr all;
    ASSERT_EQ(inet.getCookies(nullptr, all, true), 0);
    std::string text = all.c_str();
    EXPECT_NE(text.find("x=3; path=/zarn"), std::string::npos) << text;
    EXPECT_NE(text.find("y=2; path=/"), std::string::npos) << text;
    EXPECT_NE(text.find("z=a=b; path=/"), std::string::npos) << text;
    EXPECT_EQ(text.find("x=1"), std::string::npos) << text;
    EXPECT_EQ(text.find("secure"), std::string::npos) << text;
    EXPECT_EQ(text.find("bare"), std::string::npos) << text;

    // close() empties the jar.
    inet.close();
    ASSERT_EQ(openGateway(inet), 0);
    EXPECT_EQ(inet.getCookies(nullptr, all, false), 0);
    EXPECT_STREQ(all.c_str(), "");
}

TEST_F(QXInetGateway, KeepsTheConnectionForTheNextRequest) {
    AccessLogEntry one, two;
    ASSERT_NO_FATAL_FAILURE(getTwo("/ka/one", "first", "/ka/two", "second", &one, &two));
    // connectionRequests counts the requests nginx has served on a connection, so one more on the
    // same connection proves reuse.
    EXPECT_EQ(one.connection, two.connection);
    EXPECT_EQ(two.connectionRequests, one.connectionRequests + 1);
}

TEST_F(QXInetGateway, OpensANewConnectionAfterConnectionClose) {
    AccessLogEntry first, after;
    ASSERT_NO_FATAL_FAILURE(
        getTwo("/close/first", "closing", "/close/after", "after close", &first, &after));
    EXPECT_NE(first.connection, after.connection);
    // A count of 1 means /close/after was the first request on a new connection.
    EXPECT_EQ(after.connectionRequests, 1);
}

TEST_F(QXInetGateway, ReadsALargeBodyIntact) {
    QXInet inet("", 0);
    ASSERT_EQ(openGateway(inet), 0);
    // A null HTTP version is accepted, and headers can be read straight after the send.
    ASSERT_EQ(inet.httpSendRequest("GET", "/large.bin", nullptr), 0);
    char length[32];
    // The lowercase name still finds nginx's "Content-Length", so the lookup ignores case.
    ASSERT_EQ(inet.httpGetResponseHeader("content-length", length, sizeof(length)), 0);
    EXPECT_STREQ(length, std::to_string(8 * 1024 * 1024 + 123).c_str());
    QXStr body;
    ASSERT_EQ(inet.httpRecvResponse(body), 0);
    std::string expected = wexltest::ReadFile(largeFile);
    ASSERT_EQ((size_t)body.length(), expected.size());
    EXPECT_EQ(memcmp(body.c_str(), expected.data(), expected.size()), 0);
    // The connection is still good for another request.
    std::string small;
    EXPECT_EQ(get(inet, "/zarn/home", &small), 200);
    EXPECT_EQ(small, "home page");
}

TEST_F(QXInetGateway, EmptyBodyAndMissingPage) {
    QXInet inet("", 0);
    ASSERT_EQ(openGateway(inet), 0);
    // The body starts as "x", so an empty result proves it was really overwritten.
    std::string body = "x";
    EXPECT_EQ(get(inet, "/empty", &body), 200);
    EXPECT_EQ(body, "");
    // A 404 is still read in full: get() returns the status, not -2.
    EXPECT_EQ(get(inet, "/nothing/here"), 404);
}

TEST_F(QXInetGateway, ResponseHeaderMustFitTheBuffer) {
    QXInet inet("", 0);
    ASSERT_EQ(openGateway(inet), 0);
    char buf[1024];
    ASSERT_EQ(inet.httpSendRequest("GET", "/loc1023", "1.0"), 0);
    ASSERT_EQ(inet.httpGetResponseHeader("Location", buf, sizeof(buf)), 0);
    EXPECT_EQ(strlen(buf), 1023u);
    ASSERT_EQ(inet.httpSendRequest("GET", "/loc1024", "1.0"), 0);
    EXPECT_EQ(inet.httpGetResponseHeader("Location", buf, sizeof(buf)), QXINET_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(inet.httpGetResponseHeader("X-None", buf, sizeof(buf)), QXINET_E_NOT_FOUND);
    // A null buffer is refused even when a size is given.
    EXPECT_EQ(inet.httpGetResponseHeader("Location", nullptr, 10), QXINET_E_NULL_ARGUMENT);
}

TEST_F(QXInetGateway, ResultCodesOutsideARequest) {
    QXInet inet("", 0);
    int code = 0;
    char buf[16];
    QXStr text;
    // Before open(), each call answers QXINET_E_NOT_OPEN, the cookie lookup included.
    EXPECT_EQ(inet.httpSendRequest("GET", "/", "1.0"), QXINET_E_NOT_OPEN);
    EXPECT_EQ(inet.httpGetResponseCode(&code), QXINET_E_NOT_OPEN);
    EXPECT_EQ(inet.httpGetResponseHeader("A", buf, sizeof(buf)), QXINET_E_NOT_OPEN);
    EXPECT_EQ(inet.httpRecvResponse(text), QXINET_E_NOT_OPEN);
    EXPECT_EQ(inet.getCookies(nullptr, text, false), QXINET_E_NOT_OPEN);
    EXPECT_FALSE(inet.isOpen());

    ASSERT_EQ(openGateway(inet), 0);
    EXPECT_TRUE(inet.isOpen());
    EXPECT_EQ(openGateway(inet), QXINET_E_ALREADY_OPEN);
    // Once open but before any request, the response calls answer QXINET_E_REQUEST.
    EXPECT_EQ(inet.httpGetResponseCode(&code), QXINET_E_REQUEST);
    EXPECT_EQ(inet.httpRecvResponse(text), QXINET_E_REQUEST);
    // "1.1" is refused; requests elsewhere use "1.0" or null.
    EXPECT_EQ(inet.httpSendRequest("GET", "/", "1.1"), QXINET_E_UNSUPPORTED);
    ASSERT_EQ(inet.httpSendRequest("GET", "/zarn/home", "1.0"), 0);
    EXPECT_EQ(inet.httpGetResponseCode(nullptr), QXINET_E_NULL_ARGUMENT);
    inet.close();
    EXPECT_FALSE(inet.isOpen());
}

TEST_F(QXInetGateway, OpenFailures) {
    QXInet inet("", 0);
    // A null host and an empty host both fail at name resolution.
    EXPECT_EQ(inet.open(nullptr, 443, 2, nullptr, 0, 0, 5, nullptr), QXINET_E_RESOLVE);
    EXPECT_EQ(inet.open("", 443, 2, nullptr, 0, 0, 5, nullptr), QXINET_E_RESOLVE);
    // A label longer than 63 characters is refused by the resolver itself,
    // without a query leaving the machine.
    std::string bad = Repeat('q', 70) + ".invalid";
    EXPECT_EQ(inet.open(bad.c_str(), 443, 2, nullptr, 0, 0, 5, nullptr), QXINET_E_RESOLVE);
    EXPECT_FALSE(inet.isOpen());
    // Plain HTTP is refused after the name resolved.
    EXPECT_EQ(inet.open("127.0.0.1", gw->port(), QXURL_SCHEME_HTTP, nullptr, 0, 0, 5, nullptr),
              QXINET_E_UNSUPPORTED);
    EXPECT_FALSE(inet.isOpen());

    // A refused port: the connection stays in place until close().
    wexltest::RefusingLoopbackPort refused;
    ASSERT_GT(refused.port(), 0);
    // After a refused connect, isOpen() still answers true. After close(), the same object opens
    // normally.
    EXPECT_EQ(inet.open("127.0.0.1", refused.port(), 2, nullptr, 0, 0, 5, nullptr),
              QXINET_E_CONNECT);
    EXPECT_TRUE(inet.isOpen());
    inet.close();
    EXPECT_EQ(openGateway(inet), 0);
}

TEST_F(QXInetGateway, APeerThatNeverSpeaksTlsFailsTheOpen) {
    int port = 0;
    int fd = wexltest::ListenLoopback(1, &port);  // the kernel completes the TCP handshake
    ASSERT_GE(fd, 0);
    QXInet inet("", 0);
    // The short handshake timeout ends the open quickly, because the listener never accepts and
    // never answers.
    inet.setHandshakeTimeout(1);
    EXPECT_EQ(inet.open("127.0.0.1", port, 2, nullptr, 0, 0, 10, nullptr), QXINET_E_CONNECT);
    close(fd);
}

TEST_F(QXInetGateway, BindsTheLocalAddress) {
    QXInet inet("", 0);
    // Port 0 lets the kernel pick the local port on 127.0.0.1.
    struct sockaddr_in local = wexltest::LoopbackAddress(0);
    ASSERT_EQ(inet.open("127.0.0.1", gw->port(), 2, reinterpret_cast<sockaddr *>(&local),
                        sizeof(local), 0, 5, "localhost"),
              0);
    std::string body;
    EXPECT_EQ(get(inet, "/zarn/home", &body), 200);
    EXPECT_EQ(body, "home page");
}

TEST_F(QXInetGateway, ThumbprintPinsTheGatewayCertificate) {
    struct Case {
        std::string thumbprint;
        int expected;
    };
    std::string upperMd5 = gw->certMd5();
    // The MD5 thumbprint also matches when written in upper case.
    for (char &c : upperMd5) c = (char)toupper((unsigned char)c);
    std::string wrongSha = gw->certSha256();
    // The first hex digit is swapped between '0' and '1', so the copy always differs from the real
    // SHA-256.
    wrongSha[0] = wrongSha[0] == '0' ? '1' : '0';
    const Case cases[] = {
        {gw->certMd5(), 0},
        {upperMd5, 0},
        {gw->certSha256(), 0},
        {wrongSha, QXINET_E_CONNECT},
        {Repeat('0', 32), QXINET_E_CONNECT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thumbprint);
        QXInet inet("", 0);
        inet.setThumbprint(c.thumbprint.c_str());
        EXPECT_EQ(openGateway(inet), c.expected);
    }
}

// This records what the chain callback saw: how often it ran, the DER of the first certificate,
// and the answer it gives back.
struct ChainSeen {
    int calls = 0;
    std::vector<unsigned char> firstDer;
    bool answer = true;
};

bool RecordChain(void *arg, const CertChainEntry *chain, int count, int *reason) {
    ChainSeen *seen = static_cast<ChainSeen *>(arg);
    ++seen->calls;
    // Only the first entry is copied, and only when the chain is not empty.
    if (count > 0) seen->firstDer.assign(chain[0].der, chain[0].der + chain[0].length);
    if (reason) *reason = 7;
    return seen->answer;
}

TEST_F(QXInetGateway, CertificateChainCallbackDecides) {
    for (bool answer : {true, false}) {
        ChainSeen seen;
        seen.answer = answer;
        QXInet inet("", 0);
        inet.setCertChainCallback(&RecordChain, &seen);
        // The callback's answer alone decides the open. It runs once per open, and the first
        // certificate it sees is the gateway's own.
        EXPECT_EQ(openGateway(inet), answer ? 0 : QXINET_E_CONNECT);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.firstDer, gw->certDer());
    }
    // Removing the callback: the TLS layer decides alone (no thumbprint).
    ChainSeen seen;
    QXInet inet("", 0);
    inet.setCertChainCallback(&RecordChain, &seen);
    // Setting a null callback removes the earlier one, so RecordChain is never called.
    inet.setCertChainCallback(nullptr, nullptr);
    EXPECT_EQ(openGateway(inet), 0);
    EXPECT_EQ(seen.calls, 0);
}

// Proxy settings changed while a connection is open apply to the next open:
// the open connection keeps those it was made with, also when it has to
// connect again because the gateway ended the previous exchange.
TEST_F(QXInetGateway, ProxyChangedWhileOpenAppliesToTheNextOpen) {
    auto tunnels = std::make_shared<std::atomic<int>>(0);
    wexltest::ScriptedPeer proxy(gwtest::PeerOptions(nullptr), [tunnels](wexltest::PeerConn &c) {
        std::string head = c.readHead();
        const std::string prefix = "CONNECT 127.0.0.1:";
        if (head.compare(0, prefix.size(), prefix) != 0) return;
        ++*tunnels;
        c.write("HTTP/1.1 200 Connection established\r\n\r\n");
        // atoi stops at the first character after the digits of the port.
        c.relayTo(atoi(head.c_str() + prefix.size()));
    });
    ASSERT_GT(proxy.port(), 0);
    QXInet inet("", 0);
    ASSERT_EQ(inet.setProxy("127.0.0.1", proxy.port(), nullptr, nullptr), 0);
    ASSERT_EQ(inet.open("127.0.0.1", gw->port(), QXURL_SCHEME_HTTPS, nullptr, 0, 0, 10, nullptr),
              0);
    std::string body;
    EXPECT_EQ(get(inet, "/close/first", &body), 200);  // the gateway ends this connection
    // Clearing the proxy here does not affect the open connection. The reconnect after
    // /close/first still goes through the tunnel.
    EXPECT_EQ(inet.setProxy(nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(get(inet, "/close/after", &body), 200);
    EXPECT_EQ(body, "after close");
    // Two tunnels were made: the first connection and the reconnect after the gateway closed it.
    EXPECT_EQ(tunnels->load(), 2);

    // Opened again, the connection goes direct.
    inet.close();
    ASSERT_EQ(inet.open("127.0.0.1", gw->port(), QXURL_SCHEME_HTTPS, nullptr, 0, 0, 10, nullptr),
              0);
    EXPECT_EQ(get(inet, "/zarn/home", &body), 200);
    EXPECT_EQ(body, "home page");
    // The count is still 2, so the fresh open went direct.
    EXPECT_EQ(tunnels->load(), 2);
}

// nginx closes an idle keep-alive connection after its keepalive_timeout;
// the next request must not be sent into the closed connection.
TEST_F(QXInetGateway, ReconnectsWhenTheGatewayClosedAnIdleConnection) {
    AccessLogEntry first, second;
    // The pause goes past the one-second keep-alive of /short/one.
    ASSERT_NO_FATAL_FAILURE(
        getTwo("/short/one", nullptr, "/zarn/home", "home page", &first, &second, 1600000));
    // The second GET answered 200 on a different connection, so it went out on a new one rather
    // than into the closed one.
    EXPECT_NE(first.connection, second.connection);
}

}  // namespace
