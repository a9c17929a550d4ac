// Connection state machine and request engine over real sockets: exact
// request bytes, keep-alive decisions and reuse (scripted peer and nginx),
// a large body, the faults only a scripted peer produces on demand (silence
// during the handshake, a stall or close mid-head, a close mid-body, a body
// of unknown length), a refused port, and the CONNECT tunnel through a
// scripted proxy answering 200, 403 and 407.
#include "gwclient/http_connection.h"

#include "common/log_capture.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/process.h"
#include "gwclient/http_request.h"
#include "gwclient/proxy_auth.h"
#include "gwclient/tls_peers.h"
#include "support/str.h"
#include "trust/qxssl.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using gwtest::PeerOptions;
using gwtest::TestPki;
using wexltest::PeerConn;
using wexltest::ScriptedPeer;

// Serves every request on a connection with the same answer until the
// client goes away.
ScriptedPeer::Script Answer(const std::string &response) {
    // The response is captured by value so the script can outlive the caller's string. One answer
    // goes out per request head until readHead returns empty at the client's close or a write
    // fails, so a kept-alive connection gets an answer for each request.
    return [response](PeerConn &c) {
        while (!c.readHead().empty()) {
            if (!c.write(response)) break;
        }
    };
}

class ConnectionTest : public ::testing::Test {
protected:
    // Certificates are made once per suite; SetUp checks ok() so every test fails with the PKI's
    // error instead of crashing.
    static void SetUpTestSuite() { s_pki = new TestPki(); }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_pki->ok()) << s_pki->error();
        // A fresh TLS context per test; TearDown disconnects and destroys the connection before
        // cleaning up the context whose address it was given.
        ASSERT_EQ(0, QXSSL_init(&m_ctx, 0));
    }
    void TearDown() override {
        if (m_conn) m_conn->disconnect();
        m_conn.reset();
        QXSSL_cleanup(&m_ctx);
    }

    // Replaces, and so destroys, any earlier connection in m_conn; with non-blocking set, steps
    // return QXHTTP_IN_PROGRESS instead of waiting.
    QXHTTPConnection &connection(int port, const char *host = "localhost") {
        struct sockaddr_in addr = wexltest::LoopbackAddress(port);
        m_conn.reset(new QXHTTPConnection(reinterpret_cast<sockaddr *>(&addr), sizeof(addr), host,
                                          nullptr, 0));
        m_conn->set_ssl_context(&m_ctx);
        m_conn->set_non_blocking(true);
        return *m_conn;
    }

    // Sends a GET and reads the head; answers the first failing step's
    // result, or QXHTTP_COMPLETE.
    int sendAndReadHead(QXHTTPRequester &r, const char *uri, int timeout = 5) {
        r.set_method("GET");
        r.set_uri(uri);
        // Time-outs are in seconds here: the dripping-head test below bounds a value of 3 by 4000
        // ms.
        int rc = r.do_request_timed(m_conn.get(), nullptr, timeout);
        if (rc != QXHTTP_COMPLETE) return rc;
        return r.get_response_headers(m_conn.get(), timeout);
    }

    static TestPki *s_pki;
    QXSSLContext m_ctx{};
    std::unique_ptr<QXHTTPConnection> m_conn;
};

TestPki *ConnectionTest::s_pki = nullptr;

TEST_F(ConnectionTest, SendsExactRequestBytesAndReadsBody) {
    auto captured = std::make_shared<std::string>();
    // The script records the first request head, answers with a 5-byte body, then reads again only
    // to wait until the client leaves.
    ScriptedPeer server(PeerOptions(s_pki), [captured](PeerConn &c) {
        *captured = c.readHead();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        c.readHead();  // until the client leaves
    });
    ASSERT_GT(server.port(), 0);
    connection(server.port());

    QXHTTPRequester r;
    r.add_request_header("A", "b");
    r.add_request_header("Accept", "*/*");
    // Header and cookie names are matched regardless of case: "accept" replaces the value of
    // "Accept" in its place, and cookie "C" replaces "c", giving "c=3; d=2". The expected bytes
    // show HTTP/1.0 and no Host line added by the requester.
    r.add_request_header("accept", "text/html");  // replaces, keeps "Accept" and its place
    r.add_cookie("c", "1");
    r.add_cookie("d", "2");
    r.add_cookie("C", "3");
    ASSERT_EQ(QXHTTP_COMPLETE, sendAndReadHead(r, "/x"));
    EXPECT_EQ(QXCONN_CONNECTED, m_conn->get_state());
    EXPECT_EQ(200, r.statusCode);
    EXPECT_EQ(5, r.contentLength);
    // Preloaded with "stale" to show the body replaces the buffer's content rather than being
    // appended.
    QXStr body("stale");
    ASSERT_EQ(QXHTTP_COMPLETE, r.get_response_body(m_conn.get(), &body, 5));
    EXPECT_STREQ("hello", body.c_str());
    EXPECT_EQ(QXREQ_IDLE, r.m_state);
    EXPECT_TRUE(m_conn->is_reusable());

    // Disconnecting first lets the script's last readHead see the close and return; the captured
    // head is compared only after finish().
    m_conn->disconnect();
    server.finish();
    EXPECT_EQ("GET /x HTTP/1.0\r\nA: b\r\nAccept: text/html\r\nCookie: c=3; d=2\r\n\r\n",
              *captured);
}

TEST_F(ConnectionTest, KeepAliveDecisionControlsReuse) {
    struct Case {
        const char *response;
        bool reusable;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        ScriptedPeer server(PeerOptions(s_pki), Answer(c.response));
        ASSERT_GT(server.port(), 0);
        connection(server.port());
        // Two requests on the same connection object: when the first answer is not reusable, the
        // second request opens a new TCP connection, hence one accept against two.
        for (int i = 0; i < 2; ++i) {
            QXHTTPRequester r;
            ASSERT_EQ(QXHTTP_COMPLETE, sendAndReadHead(r, "/")) << c.response;
            EXPECT_EQ(c.reusable, m_conn->is_reusable()) << c.response;
            QXStr body;
            EXPECT_EQ(QXHTTP_COMPLETE, r.get_response_body(m_conn.get(), &body, 5));
            EXPECT_TRUE(body.isEmpty());
            EXPECT_EQ(QXREQ_IDLE, r.m_state);
        }
        EXPECT_EQ(c.reusable ? 1 : 2, server.accepted()) << c.response;
        m_conn->disconnect();
    }
}

TEST_F(ConnectionTest, IdleConnectionClosedByServerIsMadeAgain) {
    ScriptedPeer server(PeerOptions(s_pki), [](PeerConn &c) {
        c.readHead();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.closeNotify();  // keep-alive promised, then the server drops it
    });
    ASSERT_GT(server.port(), 0);
    connection(server.port());
    QXHTTPRequester first;
    ASSERT_EQ(QXHTTP_COMPLETE, sendAndReadHead(first, "/1"));
    QXStr body;
    ASSERT_EQ(QXHTTP_COMPLETE, first.get_response_body(m_conn.get(), &body, 5));
    // The answer promised keep-alive, so the connection still counts as reusable although the
    // server has already closed its end.
    EXPECT_TRUE(m_conn->is_reusable());
    // Wait until the server's end of the stream has arrived.
    struct pollfd hup = {m_conn->get_socket(), POLLRDHUP, 0};
    ASSERT_EQ(1, poll(&hup, 1, 5000));

    QXHTTPRequester second;
    ASSERT_EQ(QXHTTP_COMPLETE, sendAndReadHead(second, "/2"));
    ASSERT_EQ(QXHTTP_COMPLETE, second.get_response_body(m_conn.get(), &body, 5));
    EXPECT_STREQ("ok", body.c_str());
    // Two accepts: the connection was made again without the caller seeing an error.
    EXPECT_EQ(2, server.accepted());
}

TEST_F(ConnectionTest, StepsWithoutWaitingLoopUntilConnected) {
    ScriptedPeer server(PeerOptions(s_pki), Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_GT(server.port(), 0);
    QXHTTPConnection &conn = connection(server.port());
    // On loopback the TCP connect may finish at once, so the first step can return COMPLETE
    // directly and the branch is skipped.
    int rc = conn.do_connect();
    if (rc == QXHTTP_IN_PROGRESS) {
        // TCP still under way: the caller is told to wait for writability.
        EXPECT_EQ(QXCONN_TCP_CONNECTING, conn.get_state());
        EXPECT_TRUE(conn.want_write());
        struct pollfd pfd = {conn.get_socket(), POLLOUT, 0};
        ASSERT_EQ(1, poll(&pfd, 1, 5000));
        rc = conn.do_connect();
    }
    ASSERT_EQ(QXHTTP_COMPLETE, rc);
    EXPECT_EQ(QXCONN_CONNECTED, conn.get_state());
    int fd = conn.get_socket();
    EXPECT_GE(fd, 0);
    // A further step on a live connection keeps it.
    EXPECT_EQ(QXHTTP_COMPLETE, conn.do_connect());
    EXPECT_EQ(fd, conn.get_socket());
    EXPECT_EQ(1, server.accepted());
}

TEST_F(ConnectionTest, RefusedPortFailsWithConnRefused) {
    wexltest::RefusingLoopbackPort refused;
    ASSERT_GT(refused.port(), 0);
    QXHTTPConnection &conn = connection(refused.port());
    // After a refusal the connection is back at QXCONN_START with no socket, so it can be tried
    // again from the start.
    EXPECT_EQ(QXHTTP_ERROR, conn.timed_connect(5));
    EXPECT_EQ(QXCONN_ERR_SYSTEM, conn.get_error_kind());
    EXPECT_EQ(ECONNREFUSED, conn.get_sys_err());
    EXPECT_EQ(QXCONN_START, conn.get_state());
    EXPECT_EQ(-1, conn.get_socket());
}

TEST_F(ConnectionTest, UnansweredConnectTimesOut) {
    // A listener with a backlog of 0 whose queue is already taken: the
    // kernel drops further SYNs, so our connect never completes.
    int port = 0;
    int listener = wexltest::ListenLoopback(0, &port);
    ASSERT_GE(listener, 0);
    // This first connection fills the backlog of 0.
    int first = wexltest::ConnectLoopback(port, false);
    ASSERT_GE(first, 0);

    QXHTTPConnection &conn = connection(port);
    // After the 1 s limit the attempt stays in QXCONN_TCP_CONNECTING with its socket open; only
    // disconnect() closes it.
    EXPECT_EQ(QXHTTP_ERROR, conn.timed_connect(1));
    EXPECT_EQ(QXCONN_ERR_SYSTEM, conn.get_error_kind());
    EXPECT_EQ(ETIMEDOUT, conn.get_sys_err());
    EXPECT_EQ(QXCONN_TCP_CONNECTING, conn.get_state());
    conn.disconnect();
    EXPECT_EQ(-1, conn.get_socket());
    close(first);
    close(listener);
}

TEST_F(ConnectionTest, SilentPeerFailsTheHandshakeWithTimeout) {
    // The peer accepts and then says nothing, so the handshake never gets an answer.
    ScriptedPeer silent(PeerOptions(nullptr), [](PeerConn &c) { c.stall(); });
    ASSERT_GT(silent.port(), 0);
    QXHTTPConnection &conn = connection(silent.port());
    // The 1 s handshake limit is far below the 10 s connect limit, so it is the handshake limit
    // that ends the attempt; the code is the same one the body time-out test expects from
    // timed_recv.
    conn.set_handshake_timeout(1);
    EXPECT_EQ(QXHTTP_ERROR, conn.timed_connect(10));
    EXPECT_EQ(QXCONN_ERR_TLS, conn.get_error_kind());
    EXPECT_EQ(110, conn.get_sys_err());
    EXPECT_EQ(-1, conn.get_socket());
}

TEST_F(ConnectionTest, PinMismatchRefusesConnection) {
    ScriptedPeer server(PeerOptions(s_pki), Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_GT(server.port(), 0);
    std::string wrong = s_pki->serverMd5();
    // The first hex character is swapped between "a" and "b" (anything else becomes "a"), so the
    // pin differs from the real MD5 in exactly one place.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    QXSSL_set_thumbprint(&m_ctx, wrong.c_str());
    QXHTTPConnection &conn = connection(server.port());
    EXPECT_EQ(QXHTTP_ERROR, conn.timed_connect(5));
    EXPECT_EQ(QXCONN_ERR_TLS, conn.get_error_kind());
    EXPECT_EQ(100005, conn.get_sys_err());

    // With the right pin the same connection object now connects: a refused pin leaves it able to
    // try again.
    QXSSL_set_thumbprint(&m_ctx, s_pki->serverMd5().c_str());
    EXPECT_EQ(QXHTTP_COMPLETE, conn.timed_connect(5));
}

TEST_F(ConnectionTest, StallMidHeadReportsInProgress) {
    ScriptedPeer server(PeerOptions(s_pki), [](PeerConn &c) {
        c.readHead();
        // A head cut off mid-line and then silence: reading the head returns QXHTTP_IN_PROGRESS
        // with EAGAIN, asks to be called again when readable, stays in QXREQ_SENT and leaves
        // statusCode at 0.
        c.write("HTTP/1.1 200 OK\r\nContent-Le");
        c.stall();
    });
    ASSERT_GT(server.port(), 0);
    connection(server.port());
    QXHTTPRequester r;
    EXPECT_EQ(QXHTTP_IN_PROGRESS, sendAndReadHead(r, "/", 1));
    int code = 0;
    EXPECT_EQ(QXHTTP_ERR_CONNECTION, r.get_error(&code));
    EXPECT_EQ(EAGAIN, code);
    EXPECT_TRUE(r.wantRead);
    EXPECT_EQ(QXREQ_SENT, r.m_state);
    EXPECT_EQ(0, r.statusCode);
}

TEST_F(ConnectionTest, DrippingHeadEndsAtTheTimeOut) {
    // One byte a second: each byte comes well inside the time-out, but the
    // head as a whole must not take longer than it.
    ScriptedPeer server(PeerOptions(s_pki), [](PeerConn &c) {
        c.readHead();
        // About 69 bytes at one a second would take over a minute; with a limit of 3 the whole
        // head must fail within about 4 s. The serverStopping checks let finish() end the script
        // promptly.
        std::string head = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\n";
        for (char ch : head) {
            if (c.serverStopping() || !c.write(std::string(1, ch))) return;
            for (int i = 0; i < 10 && !c.serverStopping(); ++i) usleep(100000);
        }
    });
    ASSERT_GT(server.port(), 0);
    connection(server.port());
    QXHTTPRequester r;
    long start = wexltest::NowMs();
    EXPECT_EQ(QXHTTP_IN_PROGRESS, sendAndReadHead(r, "/", 3));
    long took = wexltest::NowMs() - start;
    int code = 0;
    EXPECT_EQ(QXHTTP_ERR_CONNECTION, r.get_error(&code));
    EXPECT_EQ(EAGAIN, code);
    EXPECT_LE(took, 4000);  // the time-out plus a second, not a time-out per byte
    server.finish();
}

// Each case carries CR, LF or another control byte in the URI or a header value; each request is
// refused with EINVAL before anything is sent, which keeps the connection usable for the last
// request.
TEST_F(ConnectionTest, ControlCharactersNeverReachTheRequest) {
    std::shared_ptr<std::string> seen = std::make_shared<std::string>();
    ScriptedPeer server(PeerOptions(s_pki), [seen](PeerConn &c) {
        *seen += c.readHead();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        *seen += c.readHead();
    });
    ASSERT_GT(server.port(), 0);
    connection(server.port());
    struct {
        const char *uri, *header;
    } cases[] = {
        {"/a.jar\r\nX-Injected: 1", nullptr},
        {"/a\n.jar", nullptr},
        {"/a\x01.jar", nullptr},
        {"/ok", "v\r\nX-Injected: 1"},
    };
    for (auto &c : cases) {
        QXHTTPRequester r;
        r.set_method("GET");
        r.set_uri(c.uri);
        if (c.header) r.add_request_header("X-Value", c.header);
        EXPECT_EQ(QXHTTP_ERROR, r.do_request_timed(m_conn.get(), nullptr, 5)) << c.uri;
        int code = 0;
        r.get_error(&code);
        EXPECT_EQ(EINVAL, code) << c.uri;
    }
    // A tab in a header value is allowed; the request goes out.
    QXHTTPRequester ok;
    ok.set_method("GET");
    ok.set_uri("/fine");
    ok.add_request_header("X-Value", "a\tb");
    EXPECT_EQ(QXHTTP_COMPLETE, ok.do_request_timed(m_conn.get(), nullptr, 5));
    EXPECT_EQ(QXHTTP_COMPLETE, ok.get_response_headers(m_conn.get(), 5));
    m_conn->disconnect();
    server.finish();
    // Nothing of the refused requests reached the peer: no injected header, and the first bytes it
    // saw are the "/fine" request.
    EXPECT_EQ(seen->find("X-Injected"), std::string::npos) << *seen;
    EXPECT_EQ(seen->rfind("GET /fine HTTP/1.0\r\n", 0), 0u) << *seen;
}

TEST_F(ConnectionTest, CloseMidHeadFails) {
    ScriptedPeer server(PeerOptions(s_pki), [](PeerConn &c) {
        c.readHead();
        // The head ends before its blank line and the peer closes: ERROR of the connection kind,
        // and the requester returns to QXREQ_IDLE.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
        c.closeNotify();
    });
    ASSERT_GT(server.port(), 0);
    connection(server.port());
    QXHTTPRequester r;
    EXPECT_EQ(QXHTTP_ERROR, sendAndReadHead(r, "/"));
    EXPECT_EQ(QXHTTP_ERR_CONNECTION, r.get_error(nullptr));
    EXPECT_EQ(QXREQ_IDLE, r.m_state);
}

TEST_F(ConnectionTest, CloseMidBodyOfKnownLengthFails) {
    // Both an orderly close_notify and a script that just returns must fail a body that stops at
    // 5000 of its announced 100000 bytes.
    for (bool orderly : {true, false}) {
        ScriptedPeer server(PeerOptions(s_pki), [orderly](PeerConn &c) {
            c.readHead();
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'b'));
            if (orderly) c.closeNotify();
        });
        ASSERT_GT(server.port(), 0);
        connection(server.port());
        QXHTTPRequester r;
        ASSERT_EQ(QXHTTP_COMPLETE, sendAndReadHead(r, "/"));
        QXStr body;
        EXPECT_EQ(QXHTTP_ERROR, r.get_response_body(m_conn.get(), &body, 5)) << orderly;
        EXPECT_EQ(QXHTTP_ERR_CONNECTION, r.get_error(nullptr));
        EXPECT_EQ(QXREQ_IDLE, r.m_state);
        // Whatever was read before the failure may remain in the body, never more than the 5000
        // bytes sent.
        EXPECT_LE(body.length(), 5000);
        m_conn->disconnect();
    }
}

// A sink that refuses the body at its start, or once it has taken `limit`
// bytes, with errno `err`.
class RefusingSink : public QXBodySink {
public:
    // begin fails when atBegin is set; write refuses a chunk when the running total would pass
    // limit, so with limit 10 a first 100-byte chunk is refused at once with nothing taken. errno
    // is set for the reader to report as the code.
    RefusingSink(bool atBegin, size_t limit, int err)
        : m_atBegin(atBegin), m_limit(limit), m_err(err) {}
    bool begin(int) override {
        if (!m_atBegin) return true;
        errno = m_err;
        return false;
    }
    bool write(const char *, size_t n) override {
        if (m_taken + n > m_limit) {
            errno = m_err;
            return false;
        }
        m_taken += n;
        return true;
    }

private:
    bool m_atBegin;
    size_t m_limit;
    size_t m_taken = 0;
    int m_err;
};

// Every failure of the head reader and of the body reader a peer or a sink
// can bring about ends the same way: ERROR, its kind and code, and the
// requester idle (a half-read answer cannot be continued).
TEST_F(ConnectionTest, EveryReaderFailureLeavesTheRequesterIdle) {
    // known announces 100000 bytes; unknown is HTTP/1.0 without a length, so its body runs until
    // the connection ends.
    const std::string known = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::string unknown = "HTTP/1.0 200 OK\r\n\r\n";
    struct Case {
        const char *what;
        std::string answer;
        bool close;        // the peer closes after the answer
        bool headFails;    // else the body read fails
        bool refuseBegin;  // the sink refuses the body at its start
        size_t sinkLimit;  // bytes the sink takes before refusing
        int kind;
        int code;  // 0: not checked
    } cases[] = {
        {"close mid-head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", true, true, false, 0,
         QXHTTP_ERR_CONNECTION, 0},
        {"head beyond its bound", "HTTP/1.1 200 OK\r\nX: " + std::string(300 * 1024, 'h'), false,
         true, false, 0, QXHTTP_ERR_SYSTEM, EMSGSIZE},
        {"close mid-body", known + std::string(5000, 'b'), true, false, false, 1u << 20,
         QXHTTP_ERR_CONNECTION, 0},
        {"sink refuses the start", known + "abc", false, false, true, 0, QXHTTP_ERR_SYSTEM, ENOSPC},
        {"sink refuses buffered bytes", known + std::string(100, 'b'), false, false, false, 10,
         QXHTTP_ERR_SYSTEM, ENOSPC},
        {"sink refuses the bytes after the head", known, false, false, false, 0, QXHTTP_ERR_SYSTEM,
         ENOSPC},
        {"sink refuses the end of an unknown length", unknown + std::string(3000, 'u'), true, false,
         false, 1000, QXHTTP_ERR_SYSTEM, ENOSPC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // When the answer is exactly the known head, the peer sends 2000 more bytes afterwards, so
        // with sinkLimit 0 the sink refuses bytes that came after the head, not ones buffered with
        // it.
        const bool later = c.answer == known;
        ScriptedPeer server(PeerOptions(s_pki), [&c, later](PeerConn &peer) {
            peer.readHead();
            peer.write(c.answer);
            if (later) peer.write(std::string(2000, 'l'));
            if (c.close)
                peer.closeNotify();
            else
                peer.readHead();  // until the client leaves
        });
        ASSERT_GT(server.port(), 0);
        connection(server.port());
        QXHTTPRequester r;
        // In the cases where the head fails, this result is the one checked below; the body is
        // never read.
        int rc = sendAndReadHead(r, "/");
        if (!c.headFails) {
            ASSERT_EQ(QXHTTP_COMPLETE, rc);
            RefusingSink sink(c.refuseBegin, c.sinkLimit, ENOSPC);
            rc = r.get_response_body(m_conn.get(), &sink, 5);
        }
        int code = -1;
        EXPECT_EQ(QXHTTP_ERROR, rc);
        EXPECT_EQ(c.kind, r.get_error(&code));
        if (c.code) {
            EXPECT_EQ(c.code, code);
        }
        EXPECT_EQ(QXREQ_IDLE, r.m_state);
        m_conn->disconnect();
    }
}

// A letter pattern that shifts by one every 26 bytes, e.g. i = 0 gives "a", 1 gives "h" and 26
// gives "b", so a lost, doubled or misplaced chunk changes the content.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

TEST_F(ConnectionTest, BodyOfUnknownLengthEndsWithConnection) {
    const std::string payload = Pattern(50000);
    for (bool orderly : {true, false}) {
        ScriptedPeer server(PeerOptions(s_pki), [&payload, orderly](PeerConn &c) {
            c.readHead();
            c.write("HTTP/1.0 200 OK\r\nContent-Type: x/y\r\n\r\n" + payload);
            if (orderly) c.closeNotify();
        });
        ASSERT_GT(server.port(), 0);
        connection(server.port());
        QXHTTPRequester r;
        ASSERT_EQ(QXHTTP_COMPLETE, sendAndReadHead(r, "/"));
        // -1 marks an unknown length, and such an answer can never be reused.
        EXPECT_EQ(-1, r.contentRemaining);
        EXPECT_FALSE(m_conn->is_reusable());
        QXStr body;
        EXPECT_EQ(QXHTTP_COMPLETE, r.get_response_body(m_conn.get(), &body, 5));
        EXPECT_EQ(payload.size(), static_cast<size_t>(body.length())) << orderly;
        EXPECT_TRUE(payload == std::string(body.c_str(), body.length())) << orderly;
        // Unlike a body of known length, reading to the end of the connection leaves the requester
        // in QXREQ_READING_BODY, not idle.
        EXPECT_EQ(QXREQ_READING_BODY, r.m_state);
        m_conn->disconnect();
    }
}

TEST_F(ConnectionTest, BodyOfUnknownLengthStopsAtTimeoutWithWhatCame) {
    ScriptedPeer server(PeerOptions(s_pki), [](PeerConn &c) {
        c.readHead();
        c.write("HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'p'));
        c.stall();
    });
    ASSERT_GT(server.port(), 0);
    connection(server.port());
    QXHTTPRequester r;
    ASSERT_EQ(QXHTTP_COMPLETE, sendAndReadHead(r, "/"));
    QXStr body;
    // With an unknown length and a stalled peer, the time-out still ends the read with
    // QXHTTP_COMPLETE and the 1000 bytes that came.
    EXPECT_EQ(QXHTTP_COMPLETE, r.get_response_body(m_conn.get(), &body, 1));
    EXPECT_EQ(1000, body.length());
    EXPECT_EQ(QXREQ_READING_BODY, r.m_state);

    // Nothing more is pending: a single attempt reports the time-out code.
    char buf[16];
    size_t count = 0;
    // A time-out of 0 makes a single attempt: nothing read, QXHTTP_IN_PROGRESS, and the same code
    // as the handshake time-out above.
    EXPECT_EQ(QXHTTP_IN_PROGRESS, m_conn->timed_recv(buf, sizeof(buf), &count, 0));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(110, m_conn->get_sys_err());
}

// --- proxy tunnel -------------------------------------------------------

class ProxyTest : public ConnectionTest {
protected:
    // Connection to the gateway through the proxy on proxyPort. Like the
    // facade, the gateway address is all zero with the gateway's port.
    QXHTTPConnection &tunnel(int proxyPort, int gatewayPort, const char *host) {
        struct sockaddr_in gw = wexltest::LoopbackAddress(gatewayPort);
        // With the address zeroed, the CONNECT target can only come from the host name:
        // "localhost" or "[::1]" with the gateway's port, as the tunnel test expects.
        gw.sin_addr.s_addr = 0;
        struct sockaddr_in px = wexltest::LoopbackAddress(proxyPort);
        m_proxy.reset(new ProxySettings(reinterpret_cast<sockaddr *>(&px), sizeof(px)));
        m_conn.reset(
            new QXHTTPConnection(reinterpret_cast<sockaddr *>(&gw), sizeof(gw), host, nullptr, 0));
        m_conn->set_ssl_context(&m_ctx);
        m_conn->set_proxy(m_proxy.get());
        m_conn->set_non_blocking(true);
        return *m_conn;
    }
    void TearDown() override {
        // The connection holds the raw ProxySettings pointer, so the base TearDown destroys it
        // before the settings are released.
        ConnectionTest::TearDown();
        m_proxy.reset();
    }
    std::unique_ptr<ProxySettings> m_proxy;
};

TEST_F(ProxyTest, Answer200TunnelsToGateway) {
    struct Case {
        const char *host;
        const char *target;  // as written in the CONNECT request and Host line
    } cases[] = {{"localhost", "localhost"}, {"::1", "[::1]"}};
    for (const Case &c : cases) {
        ScriptedPeer gateway(PeerOptions(s_pki),
                             Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        ASSERT_GT(gateway.port(), 0);
        auto captured = std::make_shared<std::string>();
        int gatewayPort = gateway.port();
        ScriptedPeer proxy(PeerOptions(nullptr), [captured, gatewayPort](PeerConn &p) {
            *captured = p.readHead();
            // A 2xx answer to CONNECT has no body whatever it announces:
            // the tunnel starts at once instead of waiting for 4 bytes.
            p.write("HTTP/1.1 200 Connection established\r\nContent-Length: 4\r\n\r\n");
            // After its answer the proxy relays bytes both ways to the gateway, which then sees
            // the TLS handshake and the request.
            p.relayTo(gatewayPort);
        });
        ASSERT_GT(proxy.port(), 0);

        QXHTTPConnection &conn = tunnel(proxy.port(), gatewayPort, c.host);
        // Waiting for the announced body would run into the time-out.
        ASSERT_EQ(QXHTTP_COMPLETE, conn.timed_connect(10)) << c.host << " " << conn.get_sys_err();
        EXPECT_EQ(QXCONN_CONNECTED, conn.get_state());
        // authRound stays 0 because the proxy asked for no authentication.
        EXPECT_EQ(0, conn.authRound);
        QXHTTPRequester r;
        ASSERT_EQ(QXHTTP_COMPLETE, sendAndReadHead(r, "/"));
        QXStr body;
        ASSERT_EQ(QXHTTP_COMPLETE, r.get_response_body(m_conn.get(), &body, 5));
        EXPECT_STREQ("ok", body.c_str());

        m_conn->disconnect();
        proxy.finish();
        const std::string target = std::string(c.target);
        // The exact CONNECT bytes: target with the gateway's port, the fixed User-Agent, and a
        // Host line without the port.
        EXPECT_EQ("CONNECT " + target + ":" + std::to_string(gatewayPort) +
                      " HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: " + target + "\r\n\r\n",
                  *captured);
    }
}

TEST_F(ProxyTest, RefusalsFailWithTheirKinds) {
    struct Case {
        const char *answer;
        int kind;
        int code;
        // Only after the 407 does the socket stay open; every other refusal closes it.
        bool socketKept;
    } cases[] = {
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", QXCONN_ERR_PROXY_STATUS, 0,
         false},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
         "realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
         QXCONN_ERR_PROXY_AUTH, 0, true},
        // 200, but the proxy ends the connection: the handshake in the
        // tunnel fails (its code is the TLS layer's, not checked here).
        {"HTTP/1.1 200 OK\r\nProxy-Connection: close\r\n\r\n", QXCONN_ERR_TLS, -1, false},
        // 200 followed by bytes the gateway cannot have sent yet.
        {"HTTP/1.1 200 OK\r\n\r\nearly", QXCONN_ERR_PROXY_IO, EPROTO, false},
    };
    for (const Case &c : cases) {
        std::string answer = c.answer;
        ScriptedPeer proxy(PeerOptions(nullptr), [answer](PeerConn &p) {
            p.readHead();
            p.write(answer);
            // The script holds the connection open with stall(), except for the answer with
            // Proxy-Connection: close, where it returns and the connection ends.
            if (answer.find("Proxy-Connection: close") == std::string::npos) p.stall();
        });
        ASSERT_GT(proxy.port(), 0);
        // Port 443 and "gw" are only written into the CONNECT request; the proxy answers alone and
        // nothing reaches a gateway.
        QXHTTPConnection &conn = tunnel(proxy.port(), 443, "gw");
        EXPECT_EQ(QXHTTP_ERROR, conn.timed_connect(10)) << c.answer;
        EXPECT_EQ(c.kind, conn.get_error_kind()) << c.answer;
        // A code of -1 in the table means the code is not checked.
        if (c.code >= 0) {
            EXPECT_EQ(c.code, conn.get_sys_err()) << c.answer;
        }
        EXPECT_EQ(c.socketKept, conn.get_socket() >= 0) << c.answer;
        m_conn->disconnect();
    }
}

// A proxy that hangs up in the middle of its answer: the tunnel fails as a
// CONNECT exchange failure, and the plain-socket read that sees the close
// logs it under the connection's own module.
TEST_F(ProxyTest, ProxyHangingUpMidAnswerFailsTheTunnel) {
    ScriptedPeer proxy(PeerOptions(nullptr), [](PeerConn &p) {
        p.readHead();
        // The script returns after part of the status line, ending the connection: a CONNECT
        // exchange failure with ECONNRESET and the socket closed.
        p.write("HTTP/1.1 200 Conn");
    });
    ASSERT_GT(proxy.port(), 0);
    // The capture has to exist before the attempt so that its log lines are recorded.
    wexltest::LogCapture log;
    QXHTTPConnection &conn = tunnel(proxy.port(), 443, "gw");
    EXPECT_EQ(QXHTTP_ERROR, conn.timed_connect(10));
    EXPECT_EQ(QXCONN_ERR_PROXY_IO, conn.get_error_kind());
    EXPECT_EQ(ECONNRESET, conn.get_sys_err());
    EXPECT_EQ(-1, conn.get_socket());
    const std::string text = log.text();
    for (const char *line : {"http_connection.debug recv() errcode: 0, return value: 0 ",
                             "http_connection.error timed_recv: Returning QXHTTP_ERROR ",
                             "http_connection.warn get_response_headers failed with error 104 "}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    }
}

// --- against nginx ------------------------------------------------------

TEST_F(ConnectionTest, NginxKeepsConnectionForTwoRequestsAndServesLargeBody) {
    wexltest::NginxGateway nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    nginx.writeFile("a.txt", "alpha");
    // Just over 8 MiB of random bytes, compared byte for byte with the file afterwards.
    std::string bigPath = nginx.writeRandomFile("big.bin", 8 * 1024 * 1024 + 123);
    ASSERT_TRUE(nginx.start()) << nginx.error();
    connection(nginx.port(), "127.0.0.1");

    // Gives the status code on success, -rc when sending or reading the head fails, and -10 - rc
    // when the body fails, so e.g. a body result of 1 reads -11 and the two failing steps stay
    // apart from each other and from status codes.
    auto get = [this](const char *uri, const char *connectionHeader, QXStr *body) {
        QXHTTPRequester r;
        r.add_request_header("Connection", connectionHeader);
        // Set explicitly, since the exact-bytes test shows the requester adds no Host line of its
        // own.
        r.add_request_header("Host", "127.0.0.1");
        int rc = sendAndReadHead(r, uri);
        if (rc != QXHTTP_COMPLETE) return -rc;
        rc = r.get_response_body(m_conn.get(), body, 30);
        return rc == QXHTTP_COMPLETE ? r.statusCode : -10 - rc;
    };
    QXStr body;
    EXPECT_EQ(200, get("/a.txt", "Keep-Alive", &body));
    EXPECT_STREQ("alpha", body.c_str());
    EXPECT_TRUE(m_conn->is_reusable());
    EXPECT_EQ(200, get("/big.bin", "Keep-Alive", &body));
    std::string expected = wexltest::ReadFile(bigPath);
    ASSERT_EQ(expected.size(), static_cast<size_t>(body.length()));
    EXPECT_TRUE(expected == std::string(body.c_str(), body.length()));
    // Asking to close: nginx agrees, and the next request opens a new one.
    EXPECT_EQ(200, get("/a.txt", "close", &body));
    EXPECT_FALSE(m_conn->is_reusable());
    EXPECT_EQ(200, get("/a.txt", "Keep-Alive", &body));

    std::vector<wexltest::AccessLogEntry> log = nginx.waitForAccessLog(4);
    ASSERT_EQ(4u, log.size());
    // The first three requests share one nginx connection, the third being its third request;
    // after "close" the fourth opens a new one as its first request.
    EXPECT_EQ(log[0].connection, log[1].connection);
    EXPECT_EQ(log[0].connection, log[2].connection);
    EXPECT_EQ(3, log[2].connectionRequests);
    EXPECT_NE(log[0].connection, log[3].connection);
    EXPECT_EQ(1, log[3].connectionRequests);
}

// The shared scripted peer tells full from resumed TLS handshakes (what the
// connection reuse work counts): openssl s_client stores its session on a
// first connection and offers it on a second one, over TLS 1.2 (session
// cache) and TLS 1.3 (tickets). A peer without resumption issues nothing,
// and the session of another peer offered to it gives a full handshake.
TEST_F(ConnectionTest, ScriptedPeerCountsFullAndResumedHandshakes) {
    struct {
        const char *version;
        bool resumption;
        int full, resumed;
    } cases[] = {
        {"-tls1_2", true, 1, 1},
        {"-tls1_3", true, 1, 1},
        {"-tls1_3", false, 2, 0},  // offers the session the case before stored
    };
    // The session file lives for all cases: the third case offers the TLS 1.3 session the second
    // case stored.
    gwtest::TempDir dir;
    std::string session = dir.file("session.pem");
    for (auto &k : cases) {
        SCOPED_TRACE(std::string(k.version) + (k.resumption ? " resumption" : " none"));
        wexltest::ScriptedPeer::Options o = PeerOptions(s_pki);
        o.resumption = k.resumption;
        ScriptedPeer peer(o, [](PeerConn &c) {
            std::string head;
            if (c.readRequest(&head)) c.write("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
            c.closeNotify();
        });
        ASSERT_TRUE(peer.ok());
        // With resumption the first run stores the session (-sess_out) and the second offers it
        // (-sess_in); without, both runs offer the session stored before, and both handshakes are
        // full.
        for (const char *sessionArg : {k.resumption ? "-sess_out" : "-sess_in", "-sess_in"}) {
            wexltest::ProcessOptions p;
            p.argv = {"/usr/bin/openssl",
                      "s_client",
                      "-connect",
                      "127.0.0.1:" + std::to_string(peer.port()),
                      k.version,
                      sessionArg,
                      session};
            p.input = "GET / HTTP/1.0\r\n\r\n";
            // The input stays open after the request, so s_client does not end the session before
            // the reply arrives.
            p.closeInput = false;
            p.timeoutMs = 10000;
            wexltest::ProcessResult r = wexltest::RunProcess(p);
            EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out << r.err;
        }
        peer.finish();
        EXPECT_EQ(peer.accepted(), 2);
        EXPECT_EQ(peer.fullHandshakes(), k.full);
        EXPECT_EQ(peer.resumedHandshakes(), k.resumed);
        EXPECT_EQ(peer.requestCount(), 2);
        EXPECT_EQ(peer.connections(), (std::vector<int>{0, 1}));
    }
}

// Names and IPv4 addresses pass as they are; IPv6 literals are bracketed and written in their
// short form. Output is cut to the buffer less its terminator: 2000 characters into 1025 bytes
// give 1024, and "::1" into 4 bytes gives "[::", the bracket counting towards the limit.
TEST(HostNameFormat, BracketsIpv6LiteralsAndNormalises) {
    struct Case {
        const char *name;
        const char *formatted;
    } cases[] = {
        {"gw.example", "gw.example"},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "[::1]"},
        {"fe80::1", "[fe80::1]"},
        {"0:0:0:0:0:ffff:127.0.0.1", "[::ffff:127.0.0.1]"},
    };
    for (const Case &c : cases) {
        char out[1025];
        EXPECT_STREQ(c.formatted, format_host_name(c.name, out, sizeof(out))) << c.name;
    }
    std::string longName(2000, 'h');
    char out[1025];
    EXPECT_EQ(1024u, strlen(format_host_name(longName.c_str(), out, sizeof(out))));
    char tiny[4];
    EXPECT_STREQ("[::", format_host_name("::1", tiny, sizeof(tiny)));
}

}  // namespace
