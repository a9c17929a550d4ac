// TLS layer of the gateway HTTP client: OpenSSL context and session set-up,
// the non-blocking handshake loop, the certificate decision (external chain
// function or thumbprint pin) and the byte movers.
#include "trust/qxssl.h"

#include "support/clock.h"
#include "support/hex.h"
#include "support/log.h"
#include "support/str.h"
#include "trust/openssl_handles.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

const char kModule[] = "qxssl";

const char kCipherList[] =
    "HIGH:MEDIUM:!aNULL:!MD5:!DES:!eNULL:!SRP:!PSK:!CAMELLIA:!SEED:!IDEA:!RC2:!SSLv2:!FZA:"
    "!aGOST:!kGHOST:!GOST94:!GOST89MAC";

enum { kSeedBytes = 1024 };

using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void fill_with_rand(unsigned char *buf, int n) {
    for (int i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(rand() & 0xff);
}

// Drains OpenSSL's error queue into the log.
void log_error_queue() {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof(text));
        QXLOG(kModule, QXLOG_ERROR, "ERR_get_error = %d: %s", static_cast<int>(e), text);
    }
}

// Trust is decided after the handshake, never by OpenSSL's chain check.
int accept_any_certificate(int /*preverify*/, X509_STORE_CTX * /*store*/) {
    return 1;
}

// Writes on a socket whose peer is gone raise SIGPIPE, which would end the
// whole process. OpenSSL writes with write(2), so the signal is held back
// for this thread around every call that may write, and a SIGPIPE raised
// meanwhile is consumed; the failure then shows as EPIPE.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pending;
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~SigpipeGuard() {
        if (!m_wasPending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                struct timespec zero = {0, 0};
                while (sigtimedwait(&m_pipe, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_old;
    bool m_wasPending = false;
};

// Runs before main: the layer is seeded even when nobody calls it first.
[[maybe_unused]] const bool g_seeded = (QXSSL_seed_random(), true);

// Lowercase hexadecimal of the digest `name` over the bytes; empty when the
// digest is unknown or fails.
std::string hex_digest(const char *name, const unsigned char *data, size_t len) {
    const EVP_MD *md = EVP_get_digestbyname(name);
    if (!md) {
        QXLOG(kModule, QXLOG_PARA, "EVP_get_digestbyname returned NULL for %s", name);
        return std::string();
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), data, len) == 1 &&
              EVP_DigestFinal_ex(ctx.get(), out, &outLen) == 1;
    if (!ok) return std::string();
    return HexLower(out, outLen);
}

// Certificate decision without an external function: the thumbprint pins
// the server certificate. Answers 0, 100001 or 100005.
int check_thumbprint(QXSSL *session) {
    X509Ptr cert(SSL_get1_peer_certificate(session->ssl));
    if (!cert) return QXSSL_E_CERT_REJECTED;

    // Round trip through PEM to obtain the DER bytes of the certificate.
    BioPtr bio(BIO_new(BIO_s_mem()));
    char *pemName = nullptr;
    char *pemHeader = nullptr;
    unsigned char *der = nullptr;
    long derLen = 0;
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
        PEM_read_bio(bio.get(), &pemName, &pemHeader, &der, &derLen) != 1 || derLen <= 0) {
        QXLOG(kModule, QXLOG_ERROR, "PEM_read_bio failed.");
        OPENSSL_free(pemName);
        OPENSSL_free(pemHeader);
        OPENSSL_free(der);
        return QXSSL_E_LIBRARY;
    }
    std::unique_ptr<char, OpenSslFree> nameGuard(pemName), headerGuard(pemHeader);
    std::unique_ptr<unsigned char, OpenSslFree> derGuard(der);

    const char *expected = session->context->thumbprint;
    size_t expectedLen = strlen(expected);
    // Every thumbprint that is not a SHA-256 one is noted, the MD5 pin of the
    // downloads and the empty one included.
    if (expectedLen != 64)
        QXLOG(kModule, QXLOG_ERROR, "Cert hash is not SHA256. len=%d",
              static_cast<int>(expectedLen));
    if (expectedLen == 0) return QXSSL_OK;  // nothing to pin against

    std::string actual;
    if (expectedLen == 64) {
        actual = hex_digest("SHA256", der, static_cast<size_t>(derLen));
    } else if (expectedLen == 32) {
        actual = hex_digest("MD5", der, static_cast<size_t>(derLen));
    } else {
        // A pin we cannot evaluate must not turn into "accept anything".
        return QXSSL_E_CERT_REJECTED;
    }
    if (actual.size() != expectedLen || strcasecmp(actual.c_str(), expected) != 0) {
        QXLOG(kModule, QXLOG_ERROR,
              "Server certificate thumbprint mismatch for '%s': expected %s, got %s", session->host,
              expected, actual.empty() ? "(no digest)" : actual.c_str());
        return QXSSL_E_CERT_REJECTED;
    }
    QXLOG(kModule, QXLOG_PARA, "Server certificate matches the thumbprint");
    return QXSSL_OK;
}

// Certificate decision by the external function over the DER chain.
int check_with_chain_func(QXSSL *session) {
    QXSSLContext *context = session->context;
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(session->ssl);
    int count = chain ? sk_X509_num(chain) : 0;
    if (count <= 0) return QXSSL_E_CERT_REJECTED;

    std::vector<CertChainEntry> entries(static_cast<size_t>(count));
    std::vector<std::unique_ptr<unsigned char[]>> buffers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        X509 *cert = sk_X509_value(chain, i);
        int len = i2d_X509(cert, nullptr);
        if (len <= 0) {
            QXLOG(kModule, QXLOG_ERROR, "Failed to encode certificate %d of the server chain", i);
            return QXSSL_E_LIBRARY;
        }
        buffers[i].reset(new (std::nothrow) unsigned char[len]);
        if (!buffers[i]) return QXSSL_E_NO_MEMORY;
        unsigned char *p = buffers[i].get();
        if (i2d_X509(cert, &p) != len) {
            QXLOG(kModule, QXLOG_ERROR, "Failed to encode certificate %d of the server chain", i);
            return QXSSL_E_LIBRARY;
        }
        entries[i].der = buffers[i].get();
        entries[i].length = len;
    }
    int reason = 0;
    if (context->certChainFunc(context, context->certChainArg, entries.data(), count, &reason)) {
        QXLOG(kModule, QXLOG_PARA, "External certificate chain function allowed cert");
        return QXSSL_OK;
    }
    QXLOG(kModule, QXLOG_PARA, "External certificate chain function denied cert %d", reason);
    return QXSSL_E_CERT_REJECTED;
}

// SHA-256 of a certificate's DER encoding; false when it cannot be made.
bool cert_sha256(X509 *cert, unsigned char out[32]) {
    unsigned int len = 0;
    return cert && X509_digest(cert, EVP_sha256(), out, &len) == 1 && len == 32;
}

void forget_session(QXSSLContext *context) {
    if (context->session) SSL_SESSION_free(context->session);
    context->session = nullptr;
    memset(context->sessionCertSha256, 0, sizeof(context->sessionCertSha256));
}

// The context keeps `sess` (its reference is taken over) for the next
// connections; its server certificate is the one `from` accepted.
void keep_session(QXSSL *from, SSL_SESSION *sess) {
    QXSSLContext *context = from->context;
    if (!SSL_SESSION_is_resumable(sess)) {
        SSL_SESSION_free(sess);
        return;
    }
    forget_session(context);
    context->session = sess;
    memcpy(context->sessionCertSha256, from->certSha256, sizeof(context->sessionCertSha256));
}

// OpenSSL's new-session callback (TLS 1.2 at the end of the handshake, TLS
// 1.3 for every ticket read after it). A session of a server whose
// certificate has not been accepted yet waits on the connection. Answers 1:
// the reference is ours.
int on_new_session(SSL *ssl, SSL_SESSION *sess) {
    QXSSL *session = static_cast<QXSSL *>(SSL_get_app_data(ssl));
    if (!session || !session->context) return 0;
    if (session->accepted) {
        keep_session(session, sess);
    } else {
        if (session->pendingSession) SSL_SESSION_free(session->pendingSession);
        session->pendingSession = sess;
    }
    return 1;
}

// A resumed handshake shows no certificate: the session carries the one of
// the connection that made it, which must be the one accepted then.
bool resumed_session_matches(QXSSL *session) {
    unsigned char now[32];
    X509 *cert = SSL_get0_peer_certificate(session->ssl);
    return session->context->session && cert_sha256(cert, now) &&
           CRYPTO_memcmp(now, session->context->sessionCertSha256, sizeof(now)) == 0;
}

// The certificate decision of QXSSL_connect, whether or not the handshake
// resumed a session.
int decide_on_certificate(QXSSL *session) {
    QXSSLContext *context = session->context;
    if (!context->ztaMode) {
        context->skipVerify = 0;
    } else if (context->skipVerify) {
        return QXSSL_OK;
    }
    if (session->resumed && !resumed_session_matches(session)) {
        QXLOG(kModule, QXLOG_ERROR,
              "Resumed TLS session of '%s' does not carry the accepted certificate", session->host);
        return QXSSL_E_CERT_REJECTED;
    }
    if (context->certChainFunc) return check_with_chain_func(session);
    return check_thumbprint(session);
}

}  // namespace

void QXSSL_seed_random() {
    unsigned char buf[kSeedBytes];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QXLOG("ipsec", QXLOG_ERROR, "Open /dev/urandom failed");
        fill_with_rand(buf, kSeedBytes);
    } else {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n != static_cast<ssize_t>(sizeof(buf))) {
            QXLOG("ipsec", QXLOG_ERROR, "Read /dev/urandom failed");
            fill_with_rand(buf, kSeedBytes);
        }
        close(fd);
    }
    RAND_seed(buf, kSeedBytes);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int QXSSL_set_ZTA_mode(QXSSLContext *context, int on) {
    QXLOG(kModule, QXLOG_WARN, "QXSSL_set_ZTA_mode() - %d", on);
    if (!context) return QXSSL_E_INVALID;
    context->ztaMode = on ? 1 : 0;
    return QXSSL_FLAG_STORED;
}

int QXSSL_set_skip_verify(QXSSLContext *context, int on) {
    if (!context) return QXSSL_E_INVALID;
    context->skipVerify = on ? 1 : 0;
    return QXSSL_FLAG_STORED;
}

int QXSSL_set_thumbprint(QXSSLContext *context, const char *thumbprint) {
    if (!context || !thumbprint) return QXSSL_E_INVALID;
    strlcpy(context->thumbprint, thumbprint, sizeof(context->thumbprint));
    return QXSSL_OK;
}

int QXSSL_set_cert_chain_func(QXSSLContext *context, QXSSLCertChainFunc func) {
    if (!context) return QXSSL_E_INVALID;
    context->certChainFunc = func;
    return QXSSL_OK;
}

int QXSSL_set_cert_chain_arg(QXSSLContext *context, void *arg) {
    if (!context) return QXSSL_E_INVALID;
    context->certChainArg = arg;
    return QXSSL_OK;
}

int QXSSL_set_client_cert_source(QXSSLContext *context, SSL *source) {
    if (!context) return QXSSL_E_INVALID;
    context->clientCertSource = source;
    return QXSSL_OK;
}

QXSSLProtoVersion getMaxTlsProtoVersion(const QXSSLContext *context) {
    QXSSLProtoVersion v{TLS1_3_VERSION, "TLS 1.3"};
    if (context && context->ztaMode) v = {TLS1_2_VERSION, "TLS 1.2 (ZTA mode - Linux)"};
    QXLOG(kModule, QXLOG_INFO, "%s(): Returning with the max TLS proto version as '%s'",
          "getMaxTlsProtoVersion", v.name);
    return v;
}

int QXSSL_init(QXSSLContext *context, unsigned int fipsMode) {
    QXLOG(kModule, QXLOG_PARA, "Initializing SSL. Fips mode: %d, UseOpenSSL:%d",
          static_cast<int>(fipsMode), 0);
    if (!context) {
        QXLOG(kModule, QXLOG_ERROR, "QXSSL_init() session is null");
        return QXSSL_E_INVALID;
    }
    unsigned char seed[kSeedBytes];
    fill_with_rand(seed, kSeedBytes);
    RAND_seed(seed, kSeedBytes);

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        QXLOG(kModule, QXLOG_ERROR, "SSL_CTX creation failed with error '%s'",
              ERR_error_string(ERR_get_error(), nullptr));
        return QXSSL_E_NO_MEMORY;
    }
    context->sslCtx = ctx;
    QXLOG(kModule, QXLOG_INFO, "Working in %s mode",
          ((fipsMode & 0xff) != 0 && !context->ztaMode) ? "Fips" : "Non-Fips");

    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1)
        QXLOG(kModule, QXLOG_DEBUG, "%s(): 'SSL_CTX': Min protocol version set to TLS 1.2",
              "ssl_init");
    else
        QXLOG(kModule, QXLOG_WARN, "%s(): 'SSL_CTX': Failed to set min protocol version to TLS 1.2",
              "ssl_init");

    QXSSLProtoVersion maxVersion = getMaxTlsProtoVersion(context);
    if (SSL_CTX_set_max_proto_version(ctx, maxVersion.version) == 1)
        QXLOG(kModule, QXLOG_INFO, "%s(): 'SSL_CTX': Max protocol version set to '%s'", "ssl_init",
              maxVersion.name);
    else
        QXLOG(kModule, QXLOG_WARN, "%s(): 'SSL_CTX': Failed to set max protocol version to '%s'",
              "ssl_init", maxVersion.name);

    context->cipherList = kCipherList;
    if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
        QXLOG(kModule, QXLOG_ERROR, "Failed to set cipher list");
        SSL_CTX_free(ctx);
        context->sslCtx = nullptr;
        return QXSSL_E_LIBRARY;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_certificate);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Sessions are kept by the context itself (one, from an accepted
    // server), not in OpenSSL's cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
    return QXSSL_OK;
}

int QXSSL_create(QXSSL **session, QXSSLContext *context, int socket) {
    if (!context || !session) {
        QXLOG(kModule, QXLOG_ERROR, "QXSSL_create() session is null");
        return QXSSL_E_INVALID;
    }
    QXSSL *s = static_cast<QXSSL *>(calloc(1, sizeof(QXSSL)));
    *session = s;
    if (!s) return QXSSL_E_NO_MEMORY;
    s->context = context;
    s->ssl = context->sslCtx ? SSL_new(context->sslCtx) : nullptr;
    if (!s->ssl) {
        QXLOG(kModule, QXLOG_ERROR, "Failed to create SSL");
        return QXSSL_E_NO_MEMORY;
    }
    QXSSLProtoVersion maxVersion = getMaxTlsProtoVersion(context);
    if (SSL_set_max_proto_version(s->ssl, maxVersion.version) == 1)
        QXLOG(kModule, QXLOG_INFO, "%s(): 'SSL': Max protocol version set to '%s'", "ssl_create",
              maxVersion.name);
    else
        QXLOG(kModule, QXLOG_WARN, "%s(): 'SSL': Failed to set max protocol version to '%s'",
              "ssl_create", maxVersion.name);
    SSL_set_fd(s->ssl, socket);
    SSL_set_mode(s->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_app_data(s->ssl, s);
    if (context->session && SSL_set_session(s->ssl, context->session) != 1) ERR_clear_error();
    return QXSSL_OK;
}

namespace {

// Hands the client certificate of the context's source (if any) to the
// shared SSL_CTX and to this session.
void use_client_certificate(QXSSL *session) {
    QXSSLContext *context = session->context;
    if (SSL *source = context->clientCertSource) {
        // Into the shared SSL_CTX for later sessions, and into this session
        // too: a handle copies its CTX's certificate when it is created, so
        // the CTX alone would leave this connection without it. Results are
        // deliberately unchecked: a missing client certificate is the
        // server's to judge.
        if (X509 *cert = SSL_get_certificate(source)) {
            SSL_CTX_use_certificate(context->sslCtx, cert);
            SSL_use_certificate(session->ssl, cert);
        }
        if (EVP_PKEY *key = SSL_get_privatekey(source)) {
            SSL_CTX_use_PrivateKey(context->sslCtx, key);
            SSL_use_PrivateKey(session->ssl, key);
        }
        ERR_clear_error();
    }
}

// The handshake on the non-blocking socket `fd`, within the budget counted
// from its start: QXSSL_OK, QXSSL_E_TIMEOUT, an errno of the wait or the
// SSL_get_error class of the failure.
int run_handshake(QXSSL *session, int fd, int handshakeTimeoutSec) {
    time_t start = MonotonicSeconds();
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(session->ssl);
        if (rc > 0) return QXSSL_OK;
        int cls = SSL_get_error(session->ssl, rc);
        if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
            long elapsed = ElapsedSecondsSince(start);
            if (elapsed >= handshakeTimeoutSec) return QXSSL_E_TIMEOUT;
            struct pollfd pfd = {
                fd, static_cast<short>(cls == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            int pr = poll(&pfd, 1, static_cast<int>((handshakeTimeoutSec - elapsed) * 1000));
            if (pr == 0) {
                QXLOG(kModule, QXLOG_ERROR, "select failed. Error %d", QXSSL_E_TIMEOUT);
                return QXSSL_E_TIMEOUT;
            }
            if (pr < 0) {
                int err = errno;
                // A signal during the wait is no failure of the handshake;
                // the budget still counts from the start.
                if (err == EINTR) continue;
                QXLOG(kModule, QXLOG_ERROR, "select failed. Error %d", err);
                return err;
            }
            // Readable, writable, or only an error/hang-up: the next
            // SSL_connect reports what happened.
            continue;
        }
        QXLOG(kModule, QXLOG_ERROR, "SSL_connect failed. Error %d", cls);
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        while (ERR_peek_error() != 0)
            QXLOG(kModule, QXLOG_ERROR, "Error with SSL_connect %s",
                  ERR_error_string(ERR_get_error(), nullptr));
        return cls;
    }
}

}  // namespace

int QXSSL_connect(QXSSL *session, const char *hostName, int handshakeTimeoutSec) {
    if (!session || !session->context || !session->ssl || !hostName) return QXSSL_E_INVALID;
    QXSSLContext *context = session->context;

    if (SSL_set_tlsext_host_name(session->ssl, hostName) != 1) {
        QXLOG("QXSSL_connect", QXLOG_ERROR, "SSL_set_tlsext_host_name() failed with error - %d", 0);
        ERR_clear_error();
        return QXSSL_E_INVALID;
    }
    strlcpy(session->host, hostName, sizeof(session->host));
    int fd = SSL_get_fd(session->ssl);

    use_client_certificate(session);
    SigpipeGuard noSigpipe;
    int rc = run_handshake(session, fd, handshakeTimeoutSec);
    if (rc != QXSSL_OK) return rc;

    QXLOG(kModule, QXLOG_INFO,
          "Secure connection established using cipher '%s' and TLS version '%s' (socket: %d, "
          "SSL object: %p)",
          SSL_CIPHER_get_name(SSL_get_current_cipher(session->ssl)), SSL_get_version(session->ssl),
          fd, static_cast<void *>(session->ssl));

    session->resumed = SSL_session_reused(session->ssl) == 1 ? 1 : 0;
    if (session->resumed)
        QXLOG(kModule, QXLOG_PARA, "Resumed the TLS session of an earlier connection");
    int decision = decide_on_certificate(session);
    if (decision != QXSSL_OK) {
        // A session of a server that is refused now is offered no more.
        forget_session(context);
        return decision;
    }
    session->accepted = 1;
    if (!cert_sha256(SSL_get0_peer_certificate(session->ssl), session->certSha256)) {
        // Without the certificate's digest no session can be kept for it.
        if (session->pendingSession) SSL_SESSION_free(session->pendingSession);
        session->pendingSession = nullptr;
        session->accepted = 0;
        return QXSSL_OK;
    }
    if (session->pendingSession) {
        SSL_SESSION *sess = session->pendingSession;
        session->pendingSession = nullptr;
        keep_session(session, sess);
    }
    return QXSSL_OK;
}

bool QXSSL_resumed(const QXSSL *session) {
    return session && session->resumed;
}

int QXSSL_send(QXSSL *session, const void *buffer, uint64_t length, uint64_t *sent) {
    if (!session || !session->context || !session->ssl || !buffer || !sent) return QXSSL_E_INVALID;
    *sent = 0;
    SigpipeGuard noSigpipe;
    const unsigned char *bytes = static_cast<const unsigned char *>(buffer);
    while (*sent < length) {
        uint64_t rest = length - *sent;
        int chunk = rest > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(rest);
        ERR_clear_error();
        int rc = SSL_write(session->ssl, bytes + *sent, chunk);
        if (rc > 0) {
            *sent += static_cast<uint64_t>(rc);
            continue;
        }
        if (rc == 0) return QXSSL_E_CLOSED;
        int cls = SSL_get_error(session->ssl, rc);
        switch (cls) {
            case SSL_ERROR_NONE:
                continue;
            case SSL_ERROR_SSL:
                QXLOG(kModule, QXLOG_ERROR, "SSL_write failed with SSL_ERROR_SSL");
                log_error_queue();
                return cls;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
            case SSL_ERROR_WANT_X509_LOOKUP:
                return QXSSL_E_WOULD_BLOCK;
            case SSL_ERROR_SYSCALL:
                QXLOG(kModule, QXLOG_ERROR,
                      "SSL_write failed with error SSL_ERROR_SYSCALL(5),System error code:%d",
                      errno);
                log_error_queue();
                return cls;
            default:
                QXLOG(kModule, QXLOG_ERROR, "SSL_write failed with error %d", cls);
                return cls;
        }
    }
    return QXSSL_OK;
}

int QXSSL_recv(QXSSL *session, void *buffer, uint64_t length, uint64_t *received) {
    if (!session || !session->context || !session->ssl || !buffer || !received)
        return QXSSL_E_INVALID;
    *received = 0;
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    while (*received < length) {
        uint64_t rest = length - *received;
        int chunk = rest > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(rest);
        ERR_clear_error();
        int rc = SSL_read(session->ssl, bytes + *received, chunk);
        if (rc > 0) {
            *received += static_cast<uint64_t>(rc);
            continue;
        }
        int cls = SSL_get_error(session->ssl, rc);
        if (cls == SSL_ERROR_NONE) continue;
        if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE ||
            cls == SSL_ERROR_WANT_X509_LOOKUP)
            return *received == 0 ? QXSSL_E_WOULD_BLOCK : QXSSL_OK;
        // Bytes already read are handed out first: the failure is sticky in
        // the SSL object and is reported by the next call, so nothing that
        // arrived before a close or an error is lost.
        if (*received > 0) {
            ERR_clear_error();
            return QXSSL_OK;
        }
        if (rc == 0) {
            // Orderly close or a bare end of the stream: both mean the peer
            // is gone.
            ERR_clear_error();
            return QXSSL_E_CLOSED;
        }
        switch (cls) {
            case SSL_ERROR_ZERO_RETURN:
                QXLOG(kModule, QXLOG_ERROR, "SSL_read failed, connection is closed!");
                return QXSSL_E_CLOSED;
            case SSL_ERROR_SYSCALL: {
                int err = errno;
                QXLOG(kModule, QXLOG_ERROR,
                      "SSL_read failed with error SSL_ERROR_SYSCALL(5),System error code:%d", err);
                if (err == EINTR) return QXSSL_E_WOULD_BLOCK;
            }
                [[fallthrough]];
            case SSL_ERROR_SSL:
                QXLOG(kModule, QXLOG_ERROR, "SSL_read failed with error %d", cls);
                log_error_queue();
                return cls;
            default:
                QXLOG(kModule, QXLOG_ERROR, "SSL_read failed with error %d", cls);
                return cls;
        }
    }
    return QXSSL_OK;
}

int QXSSL_pending(const QXSSL *session) {
    if (!session || !session->ssl) return 0;
    return SSL_pending(session->ssl);
}

int QXSSL_free(QXSSL *session) {
    if (!session) return QXSSL_E_INVALID;
    if (session->ssl) {
        SigpipeGuard noSigpipe;
        ERR_clear_error();
        SSL_shutdown(session->ssl);
        SSL_free(session->ssl);
        ERR_clear_error();
    }
    if (session->pendingSession) SSL_SESSION_free(session->pendingSession);
    free(session);
    return QXSSL_OK;
}

int QXSSL_cleanup(QXSSLContext *context) {
    if (!context) return QXSSL_E_INVALID;
    forget_session(context);
    if (context->sslCtx) {
        SSL_CTX_free(context->sslCtx);
        context->sslCtx = nullptr;
    }
    context->clientCertSource = nullptr;
    return QXSSL_OK;
}
