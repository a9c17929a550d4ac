// TLS layer against real peers: openssl s_server limited to TLS 1.2 or 1.3,
// the server name sent in full, the DER chain handed to the external
// function in order, refusal by that function, the thumbprint pin (SHA-256
// and MD5), the handshake budget against a silent peer, and the byte movers.
#include "trust/qxssl.h"

#include "common/log_capture.h"
#include "common/net.h"
#include "gwclient/tls_peers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using gwtest::PeerOptions;
using gwtest::SServer;
using gwtest::TestPki;
using wexltest::LogCapture;
using wexltest::PeerConn;
using wexltest::ScriptedPeer;

// One test PKI is shared by the whole suite, built once in SetUpTestSuite. SetUp stops any test
// whose PKI failed and prints the error. Each test owns a context, a session and a socket, which
// TearDown releases.
class QXSSLTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pki = new TestPki(); }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_pki->ok()) << s_pki->error(); }
    // The session is freed before its socket is closed. QXSSL_cleanup runs unconditionally,
    // including on a context that was never initialised.
    void TearDown() override {
        if (m_session) QXSSL_free(m_session);
        if (m_fd >= 0) close(m_fd);
        QXSSL_cleanup(&m_ctx);
    }

    // TCP to the port, session on it, handshake; answers QXSSL_connect's code.
    int connectTo(int port, const char *host = "localhost", int budget = 10) {
        // The context is initialised only if the test has not already done so. This lets a test
        // set ZTA mode, pins or callbacks and call QXSSL_init itself first.
        if (!m_ctx.sslCtx) {
            int rc = QXSSL_init(&m_ctx, 0);
            // Failures are offset so that one number shows which step failed. An init code rc
            // becomes -1000 - rc, a session code becomes -2000 - rc (for example, 22 from create
            // gives -2022), and a socket failure gives -1.
            if (rc != 0) return -1000 - rc;
        }
        m_fd = wexltest::ConnectLoopback(port, true);
        if (m_fd < 0) return -1;
        int rc = QXSSL_create(&m_session, &m_ctx, m_fd);
        if (rc != 0) return -2000 - rc;
        return QXSSL_connect(m_session, host, budget);
    }

    static TestPki *s_pki;
    QXSSLContext m_ctx{};
    QXSSL *m_session = nullptr;
    int m_fd = -1;
};

TestPki *QXSSLTest::s_pki = nullptr;

// Every entry point answers 22 for a null context, session or required pointer.
TEST(QXSSLSettings, NullArgumentsAndFlagSetters) {
    QXSSLContext ctx{};
    EXPECT_EQ(22, QXSSL_set_ZTA_mode(nullptr, 1));
    EXPECT_EQ(22, QXSSL_set_skip_verify(nullptr, 1));
    EXPECT_EQ(22, QXSSL_set_thumbprint(nullptr, "ab"));
    EXPECT_EQ(22, QXSSL_set_thumbprint(&ctx, nullptr));
    EXPECT_EQ(22, QXSSL_set_cert_chain_func(nullptr, nullptr));
    EXPECT_EQ(22, QXSSL_set_cert_chain_arg(nullptr, nullptr));
    EXPECT_EQ(22, QXSSL_set_client_cert_source(nullptr, nullptr));
    EXPECT_EQ(22, QXSSL_init(nullptr, 0));
    EXPECT_EQ(22, QXSSL_free(nullptr));
    EXPECT_EQ(22, QXSSL_cleanup(nullptr));
    QXSSL *session = nullptr;
    EXPECT_EQ(22, QXSSL_create(&session, nullptr, 0));
    EXPECT_EQ(22, QXSSL_connect(nullptr, "x"));

    // The ZTA and skip-verify setters answer 100002 even though, as the next checks show, they
    // store the flag.
    EXPECT_EQ(100002, QXSSL_set_ZTA_mode(&ctx, 1));
    EXPECT_EQ(1, ctx.ztaMode);
    EXPECT_EQ(100002, QXSSL_set_skip_verify(&ctx, 1));
    EXPECT_EQ(1, ctx.skipVerify);

    // A 200-character pin is accepted, but only its first 127 characters are kept.
    std::string longPin(200, 'a');
    EXPECT_EQ(0, QXSSL_set_thumbprint(&ctx, longPin.c_str()));
    EXPECT_EQ(std::string(127, 'a'), ctx.thumbprint);
}

// A null context and a default one both report TLS 1.3 (0x0304). ZTA mode lowers the ceiling to
// TLS 1.2 (0x0303) and gives it its own name.
TEST(QXSSLSettings, HighestVersionFollowsZtaMode) {
    QXSSLContext ctx{};
    QXSSLProtoVersion v = getMaxTlsProtoVersion(nullptr);
    EXPECT_EQ(0x0304, v.version);
    EXPECT_STREQ("TLS 1.3", v.name);
    v = getMaxTlsProtoVersion(&ctx);
    EXPECT_EQ(0x0304, v.version);
    QXSSL_set_ZTA_mode(&ctx, 1);
    v = getMaxTlsProtoVersion(&ctx);
    EXPECT_EQ(0x0303, v.version);
    EXPECT_STREQ("TLS 1.2 (ZTA mode - Linux)", v.name);
}

// Whatever the FIPS argument, init sets the minimum to TLS 1.2 and the maximum to TLS 1.3, or to
// TLS 1.2 in ZTA mode. The cipher list excludes anonymous suites, and cleanup sets sslCtx back to
// null.
TEST(QXSSLSettings, InitSetsBoundsCiphersAndLogsFipsMode) {
    struct Case {
        unsigned fips;
        bool zta;
        const char *mode;
    } cases[] = {{1, false, "Working in Fips mode"},
                 {0x101, true, "Working in Non-Fips mode"},
                 {0x100, false, "Working in Non-Fips mode"},  // only the low byte counts
                 {0, false, "Working in Non-Fips mode"}};
    // A fresh context and log capture on each pass make sure the mode line checked belongs to that
    // init alone.
    for (const Case &c : cases) {
        LogCapture capture;
        QXSSLContext ctx{};
        if (c.zta) QXSSL_set_ZTA_mode(&ctx, 1);
        ASSERT_EQ(0, QXSSL_init(&ctx, c.fips));
        ASSERT_NE(nullptr, ctx.sslCtx);
        EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx.sslCtx));
        EXPECT_EQ(c.zta ? TLS1_2_VERSION : TLS1_3_VERSION,
                  SSL_CTX_get_max_proto_version(ctx.sslCtx));
        EXPECT_NE(nullptr, strstr(ctx.cipherList, "!aNULL"));
        EXPECT_EQ(0, QXSSL_cleanup(&ctx));
        EXPECT_EQ(nullptr, ctx.sslCtx);
        EXPECT_NE(std::string::npos, capture.text().find(c.mode)) << c.fips << " " << c.zta;
    }
}

// The server offers only TLS 1.2, so success shows the client accepts its minimum version.
TEST_F(QXSSLTest, NegotiatesTls12WithTls12OnlyServer) {
    SServer server(*s_pki, {"-tls1_2", "-naccept", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_EQ(0, connectTo(server.port())) << server.log();
    EXPECT_STREQ("TLSv1.2", SSL_get_version(m_session->ssl));
}

TEST_F(QXSSLTest, NegotiatesTls13WithTls13Server) {
    SServer server(*s_pki, {"-tls1_3", "-naccept", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_EQ(0, connectTo(server.port()));
    EXPECT_STREQ("TLSv1.3", SSL_get_version(m_session->ssl));
}

// In ZTA mode the client tops out at TLS 1.2, which a TLS 1.3-only server refuses.
TEST_F(QXSSLTest, ZtaModeCannotReachTls13OnlyServer) {
    SServer server(*s_pki, {"-tls1_3", "-naccept", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    QXSSL_set_ZTA_mode(&m_ctx, 1);
    // Init runs here, after ZTA mode is set, so that connectTo skips its own init and the mode
    // takes effect.
    ASSERT_EQ(0, QXSSL_init(&m_ctx, 0));
    int rc = connectTo(server.port());
    EXPECT_NE(0, rc);
    EXPECT_NE(110, rc);  // refused by the peer, not timed out
}

TEST_F(QXSSLTest, SendsLongServerNameInFullAndKeepsItsStart) {
    // 60 + 1 + 60 + 1 + 60 + 1 + 12 characters plus 5 for ".test" makes 200.
    std::string host = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                       std::string(60, 'c') + "." + std::string(12, 'd') + ".test";
    ASSERT_EQ(200u, host.size());
    // -servername makes s_server log the name it receives. Both certificate choices are the same
    // server certificate, so the handshake succeeds whichever one is picked.
    SServer server(*s_pki, {"-naccept", "1", "-servername", "other.test", "-cert2",
                            s_pki->serverPem(), "-key2", s_pki->serverKey()});
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_EQ(0, connectTo(server.port(), host.c_str()));
    // The session keeps only the first 127 characters, while the server is sent all 200.
    EXPECT_EQ(host.substr(0, 127), m_session->host);
    // s_server buffers that line until it ends, after this one connection.
    QXSSL_free(m_session);
    // The fields are reset so that TearDown does not release them a second time.
    m_session = nullptr;
    close(m_fd);
    m_fd = -1;
    EXPECT_TRUE(server.waitForLog("Hostname in TLS extension: \"" + host + "\"")) << server.log();
}

// Records what the chain callback saw and supplies its reply: answer is returned, and reason is
// written back through the reason pointer.
struct ChainRecord {
    int calls = 0;
    void *arg = nullptr;
    QXSSLContext *context = nullptr;
    int reasonOnEntry = -1;
    std::vector<std::vector<unsigned char>> chain;
    bool answer = true;
    int reason = 0;
};

// Copies each DER certificate's bytes so that they can be compared after the handshake.
// reasonOnEntry keeps the value *reason held before the callback changed it.
bool RecordChain(QXSSLContext *context, void *arg, CertChainEntry *chain, int count, int *reason) {
    ChainRecord *rec = static_cast<ChainRecord *>(arg);
    rec->calls++;
    rec->arg = arg;
    rec->context = context;
    rec->reasonOnEntry = *reason;
    for (int i = 0; i < count; ++i)
        rec->chain.emplace_back(chain[i].der, chain[i].der + chain[i].length);
    *reason = rec->reason;
    return rec->answer;
}

TEST_F(QXSSLTest, HandsDerChainInOrderToExternalFunction) {
    SServer server(*s_pki, {"-naccept", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    ChainRecord rec;
    ASSERT_EQ(0, QXSSL_init(&m_ctx, 0));
    EXPECT_EQ(0, QXSSL_set_cert_chain_func(&m_ctx, RecordChain));
    EXPECT_EQ(0, QXSSL_set_cert_chain_arg(&m_ctx, &rec));
    // A wrong pin must not matter when the external function decides.
    QXSSL_set_thumbprint(&m_ctx, std::string(64, '0').c_str());
    // The pin of 64 zeros cannot match, yet the connection succeeds, so the callback's answer
    // takes the place of the thumbprint check.
    ASSERT_EQ(0, connectTo(server.port()));
    // For one handshake the callback runs exactly once. It receives the context and a reason of 0,
    // with the server certificate first and the CA certificate second.
    ASSERT_EQ(1, rec.calls);
    EXPECT_EQ(&m_ctx, rec.context);
    EXPECT_EQ(0, rec.reasonOnEntry);
    ASSERT_EQ(2u, rec.chain.size());
    EXPECT_EQ(s_pki->serverDer(), rec.chain[0]);
    EXPECT_EQ(s_pki->caDer(), rec.chain[1]);
}

TEST_F(QXSSLTest, RefusingFunctionRejectsWith100005) {
    SServer server(*s_pki, {"-naccept", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    LogCapture capture;
    ChainRecord rec;
    // The callback refuses with reason 7. Connect must answer 100005, and 7 must appear in the
    // logged denial.
    rec.answer = false;
    rec.reason = 7;
    ASSERT_EQ(0, QXSSL_init(&m_ctx, 0));
    QXSSL_set_cert_chain_func(&m_ctx, RecordChain);
    QXSSL_set_cert_chain_arg(&m_ctx, &rec);
    EXPECT_EQ(100005, connectTo(server.port()));
    EXPECT_EQ(1, rec.calls);
    EXPECT_NE(std::string::npos,
              capture.text().find("External certificate chain function denied cert 7"))
        << capture.text();
}

// Uppercases hex digits so that the case-insensitive pin match can be tested.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

// Flips the last hex digit: same length, different digest.
std::string Wrong(std::string s) {
    s.back() = s.back() == '0' ? '1' : '0';
    return s;
}

TEST_F(QXSSLTest, ThumbprintPinsServerCertificate) {
    struct Case {
        const char *what;
        std::string pin;
        int expected;
        const char *logged;  // error line expected for a refusal
    };
    // The rows below show that a pin's kind follows its length: 64 hex digits for SHA-256, 32 for
    // MD5, and 40 refused as an unknown length.
    const std::string sha = s_pki->serverSha256();
    const std::string md5 = s_pki->serverMd5();
    ASSERT_EQ(64u, sha.size());
    ASSERT_EQ(32u, md5.size());
    const std::vector<unsigned char> &caDer = s_pki->caDer();
    // The row with the CA's SHA-256 shows that only the server's own certificate is matched, not
    // any certificate in its chain.
    const Case cases[] = {
        {"no pin", "", 0, nullptr},
        {"SHA-256 right", sha, 0, nullptr},
        {"SHA-256 right, upper case", Upper(sha), 0, nullptr},
        {"SHA-256 wrong", Wrong(sha), 100005, "thumbprint mismatch"},
        {"MD5 right", md5, 0, nullptr},
        {"MD5 right, upper case", Upper(md5), 0, nullptr},
        {"MD5 wrong", Wrong(md5), 100005, "thumbprint mismatch"},
        {"SHA-256 of the CA", wexltest::DigestHex("SHA256", caDer.data(), caDer.size()), 100005,
         "thumbprint mismatch"},
        {"unknown length (SHA-1 size)", std::string(40, 'a'), 100005,
         "Cert hash is not SHA256. len=40"},
    };
    // No -naccept, so the server keeps accepting a connection for every row.
    SServer server(*s_pki, {});
    ASSERT_GT(server.port(), 0) << server.log();
    for (const Case &c : cases) {
        LogCapture capture;
        // A fresh context per row keeps one row's pin from carrying over to the next.
        QXSSLContext ctx{};
        QXSSL_set_thumbprint(&ctx, c.pin.c_str());
        ASSERT_EQ(0, QXSSL_init(&ctx, 0));
        int fd = wexltest::ConnectLoopback(server.port(), true);
        ASSERT_GE(fd, 0);
        QXSSL *session = nullptr;
        ASSERT_EQ(0, QXSSL_create(&session, &ctx, fd));
        EXPECT_EQ(c.expected, QXSSL_connect(session, "localhost", 10)) << c.what;
        if (c.logged) {
            EXPECT_NE(std::string::npos, capture.text().find(c.logged)) << c.what;
        } else {
            EXPECT_EQ(std::string::npos, capture.text().find("mismatch")) << c.what;
        }
        // Any thumbprint that is not a SHA-256 one is noted with its length,
        // whether it then accepts (empty, right MD5) or refuses.
        const std::string notSha =
            "qxssl.error Cert hash is not SHA256. len=" + std::to_string(c.pin.size()) + " ";
        // The "not SHA256" line appears exactly when the pin length differs from 64. That includes
        // the empty pin (length 0) and the right MD5 pin (32), both of which still connect.
        EXPECT_EQ(c.pin.size() != 64, capture.text().find(notSha) != std::string::npos)
            << c.what << "\n"
            << capture.text();
        QXSSL_free(session);
        close(fd);
        QXSSL_cleanup(&ctx);
    }
}

// Skip-verify is set after init, with a wrong pin. Without ZTA mode the flag reads back 0 and the
// mismatch still refuses. In ZTA mode the flag stays 1 and the connection succeeds.
TEST_F(QXSSLTest, SkipVerifyHonouredOnlyInZtaMode) {
    SServer server(*s_pki, {"-tls1_2"});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string wrongPin = Wrong(s_pki->serverSha256());
    for (bool zta : {false, true}) {
        QXSSLContext ctx{};
        if (zta) QXSSL_set_ZTA_mode(&ctx, 1);
        QXSSL_set_thumbprint(&ctx, wrongPin.c_str());
        ASSERT_EQ(0, QXSSL_init(&ctx, 0));
        QXSSL_set_skip_verify(&ctx, 1);
        int fd = wexltest::ConnectLoopback(server.port(), true);
        ASSERT_GE(fd, 0);
        QXSSL *session = nullptr;
        ASSERT_EQ(0, QXSSL_create(&session, &ctx, fd));
        EXPECT_EQ(zta ? 0 : 100005, QXSSL_connect(session, "localhost", 10)) << zta;
        EXPECT_EQ(zta ? 1 : 0, ctx.skipVerify) << zta;
        QXSSL_free(session);
        close(fd);
        QXSSL_cleanup(&ctx);
    }
}

TEST_F(QXSSLTest, PresentsClientCertificateOfTheSourceHandle) {
    // The server insists on a client certificate issued by the test CA.
    // TLS 1.2, so that a refusal reaches the client within the handshake.
    SServer server(*s_pki, {"-tls1_2", "-Verify", "1", "-CAfile", s_pki->caPem()});
    ASSERT_GT(server.port(), 0) << server.log();
    // With no client certificate source the server refuses. The session and socket are then
    // released by hand so that connectTo can make new ones.
    EXPECT_NE(0, connectTo(server.port()));
    QXSSL_free(m_session);
    m_session = nullptr;
    close(m_fd);
    m_fd = -1;

    // A TLS handle that only carries the certificate and key to present.
    SSL_CTX *sourceCtx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(nullptr, sourceCtx);
    ASSERT_EQ(
        1, SSL_CTX_use_certificate_file(sourceCtx, s_pki->serverPem().c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1,
              SSL_CTX_use_PrivateKey_file(sourceCtx, s_pki->serverKey().c_str(), SSL_FILETYPE_PEM));
    SSL *source = SSL_new(sourceCtx);
    ASSERT_NE(nullptr, source);
    EXPECT_EQ(0, QXSSL_set_client_cert_source(&m_ctx, source));
    EXPECT_EQ(0, connectTo(server.port())) << server.log();
    // Cleanup drops the context's reference to the source. The test then frees the handle and its
    // context itself.
    QXSSL_cleanup(&m_ctx);
    EXPECT_EQ(nullptr, m_ctx.clientCertSource);
    SSL_free(source);
    SSL_CTX_free(sourceCtx);
}

TEST_F(QXSSLTest, SilentPeerRunsOutTheHandshakeBudget) {
    // The peer accepts TCP but never answers, so with a budget of 1 the handshake gives up with
    // 110.
    ScriptedPeer silent(PeerOptions(nullptr), [](PeerConn &c) { c.stall(); });
    ASSERT_GT(silent.port(), 0);
    EXPECT_EQ(110, connectTo(silent.port(), "localhost", 1));
}

TEST_F(QXSSLTest, SendAndReceiveOverTheSession) {
    SServer server(*s_pki, {"-www", "-tls1_2", "-naccept", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_EQ(0, connectTo(server.port()));

    // Nothing sent yet: nothing to read.
    char buf[1 << 16];
    uint64_t got = 99;
    // Before any request, recv answers 11 with got set to 0. A zero-length buffer answers 0.
    EXPECT_EQ(11, QXSSL_recv(m_session, buf, sizeof(buf), &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0, QXSSL_recv(m_session, buf, 0, &got));

    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    uint64_t sent = 0;
    ASSERT_EQ(0, QXSSL_send(m_session, request.data(), request.size(), &sent));
    EXPECT_EQ(request.size(), sent);

    // The status page arrives in parts; each call hands out what is there.
    std::string page;
    int rc = 0;
    // Waits up to 100 ms for input before each read, for at most 500 rounds. Code 11 means nothing
    // yet and is retried, and any other nonzero code ends the loop.
    for (int i = 0; i < 500; ++i) {
        struct pollfd pfd = {m_fd, POLLIN, 0};
        poll(&pfd, 1, 100);
        rc = QXSSL_recv(m_session, buf, sizeof(buf), &got);
        if (rc == 0) {
            EXPECT_GT(got, 0u);
            EXPECT_LT(got, sizeof(buf));  // partial fill answers 0 as well
            page.append(buf, got);
        } else if (rc != 11) {
            break;
        }
    }
    EXPECT_EQ(104, rc);  // the server closes after the page
    // rfind starting at position 0 checks that the page begins with the status line.
    EXPECT_EQ(0u, page.rfind("HTTP/1.0 200 ok", 0)) << page.substr(0, 100);
    EXPECT_NE(std::string::npos, page.find("</HTML>"));
}

TEST_F(QXSSLTest, WritingToVanishedPeerFailsWithoutKillingProcess) {
    ScriptedPeer server(PeerOptions(s_pki), [](PeerConn &c) {
        c.abort();  // reset as soon as the handshake is done
    });
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(0, connectTo(server.port()));
    // The pause lets the reset arrive before sending starts.
    usleep(100000);
    std::vector<char> block(1 << 16, 'x');
    int rc = 0;
    // Sends up to 100 blocks of 64 KiB, pausing 10 ms after each 11, until a code other than 0 and
    // 11 comes back.
    for (int i = 0; i < 100 && (rc == 0 || rc == 11); ++i) {
        uint64_t sent = 0;
        rc = QXSSL_send(m_session, block.data(), block.size(), &sent);
        if (rc == 11) usleep(10000);
    }
    EXPECT_NE(0, rc);
    EXPECT_NE(11, rc);
    // Still alive, and no SIGPIPE left pending for somebody else.
    sigset_t pending;
    // Reaching this check shows the process was not killed, and the pending set shows no SIGPIPE
    // is left waiting.
    sigpending(&pending);
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
}

}  // namespace
