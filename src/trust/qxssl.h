// TLS layer of the gateway HTTP client: plain functions over OpenSSL that
// build a client context (protocol bounds, cipher list), run the client
// handshake on a possibly non-blocking socket with a time budget, decide
// whether the server's certificate is accepted, and move bytes.
//
// Trust is not decided by OpenSSL's chain verification (no trust store is
// loaded; the verify callback accepts everything). After the handshake the
// layer either hands the DER chain to the context's external certificate
// chain function, or, without one, compares the server certificate with the
// context's thumbprint (SHA-256 for 64 hex characters, MD5 for 32).
//
// A context keeps the TLS session of its last connection whose certificate
// was accepted, and every later connection of the context offers it, so a
// connection opened again resumes instead of making a full handshake. A
// resumed connection is judged like any other: the certificate decision runs
// on the certificate the session was made with (OpenSSL runs no verify
// callback on resumption), and the session must still name the very
// certificate that was accepted when it was kept; a refusal forgets it.
//
// Every operation answers one of the status codes below. The layer takes no
// locks; a context must not be connected from two threads at once.
#ifndef WEXL_TRUST_QXSSL_H
#define WEXL_TRUST_QXSSL_H

#include <stdint.h>

#include <openssl/types.h>

// Status codes. Values other than these may be passed through: OpenSSL's
// SSL_get_error class (1 SSL_ERROR_SSL, 5 SSL_ERROR_SYSCALL, ...) or the
// errno of a failed poll during the handshake.
enum {
    QXSSL_OK = 0,
    QXSSL_E_WOULD_BLOCK = 11,        // nothing could be read or written yet
    QXSSL_E_NO_MEMORY = 12,          // SSL_CTX, session memory or SSL handle not created
    QXSSL_E_INVALID = 22,            // null argument, or the server name was refused
    QXSSL_E_CLOSED = 104,            // the peer closed the connection
    QXSSL_E_TIMEOUT = 110,           // handshake budget spent, or its poll timed out
    QXSSL_E_LIBRARY = 100001,        // cipher list refused, certificate not encodable
    QXSSL_FLAG_STORED = 100002,      // answer of the two flag setters
    QXSSL_E_CERT_REJECTED = 100005,  // no server certificate, or it was refused
};

// Default budget of the whole handshake, in seconds.
enum { QXSSL_HANDSHAKE_TIMEOUT = 60 };

// One certificate handed to the external function. The DER bytes belong to
// the layer and live only for the duration of the call.
struct CertChainEntry {
    unsigned char *der;
    int32_t length;
};

struct QXSSLContext;

// External certificate chain function: context, its certChainArg, the chain
// in OpenSSL's peer-chain order (server certificate first), the entry count,
// and a reason code preset to 0 that the function may set (only logged).
// Answers true to accept the server.
typedef bool (*QXSSLCertChainFunc)(QXSSLContext *context, void *arg, CertChainEntry *chain,
                                   int count, int *reason);

// One per HTTP client object; allocate it zeroed (e.g. `QXSSLContext c{}`),
// set it up with the setters, then QXSSL_init; QXSSL_cleanup releases the
// SSL_CTX. The owner releases the struct itself.
struct QXSSLContext {
    SSL_CTX *sslCtx;           // owned, made by QXSSL_init
    const char *cipherList;    // static text
    char thumbprint[128];      // expected thumbprint (hex); empty: no pin
    unsigned char skipVerify;  // only honoured in ZTA mode
    unsigned char ztaMode;     // caps the protocol at TLS 1.2
    QXSSLCertChainFunc certChainFunc;
    void *certChainArg;
    SSL *clientCertSource;  // not owned: its certificate and key are presented
    // The session later connections offer (owned; null: none yet), and the
    // SHA-256 of the server certificate accepted on the connection that
    // made it.
    struct ssl_session_st *session;  // SSL_SESSION
    unsigned char sessionCertSha256[32];
};

// One per TCP connection; made by QXSSL_create, released by QXSSL_free.
struct QXSSL {
    SSL *ssl;               // owned
    char host[128];         // server name, cut to 127 characters
    QXSSLContext *context;  // not owned
    // A session that arrived before the certificate was accepted (owned):
    // it becomes the context's only once the decision accepted the server.
    struct ssl_session_st *pendingSession;  // SSL_SESSION
    unsigned char accepted;                 // the certificate decision accepted the server
    unsigned char resumed;                  // the handshake resumed the context's session
    unsigned char certSha256[32];           // of the accepted server certificate
};

// Highest protocol version of a context (OpenSSL number and display name).
struct QXSSLProtoVersion {
    int version;
    const char *name;  // static text
};

// Seeds OpenSSL's generator from /dev/urandom and loads its error strings.
// Runs once before main (static initialisation of the layer); calling it
// again is harmless.
void QXSSL_seed_random();

// Flag setters: 22 for a null context, otherwise store and answer 100002.
int QXSSL_set_ZTA_mode(QXSSLContext *context, int on);
int QXSSL_set_skip_verify(QXSSLContext *context, int on);
// Copies the text (cut to 127 characters). 22 for a null argument, else 0.
int QXSSL_set_thumbprint(QXSSLContext *context, const char *thumbprint);
// Setters answering 22 for a null context, else 0.
int QXSSL_set_cert_chain_func(QXSSLContext *context, QXSSLCertChainFunc func);
int QXSSL_set_cert_chain_arg(QXSSLContext *context, void *arg);
int QXSSL_set_client_cert_source(QXSSLContext *context, SSL *source);

// Builds the SSL_CTX: TLS 1.2 minimum, TLS 1.3 maximum (1.2 in ZTA mode),
// the cipher list, accept-all verify callback, partial writes. Answers 0,
// 22 (null context), 12 (SSL_CTX_new failed) or 100001 (cipher list
// refused; sslCtx is then null). Only the low byte of fipsMode is tested.
int QXSSL_init(QXSSLContext *context, unsigned int fipsMode);

// TLS 1.3 / "TLS 1.3", or TLS 1.2 / "TLS 1.2 (ZTA mode - Linux)" for a
// context in ZTA mode. A null context gives TLS 1.3.
QXSSLProtoVersion getMaxTlsProtoVersion(const QXSSLContext *context);

// Makes a session on a connected socket; it offers the context's kept TLS
// session, if any. The session is stored in *session as soon as it exists:
// on a 12 after that point the caller still releases it with QXSSL_free. 22
// for a null context or session pointer.
int QXSSL_create(QXSSL **session, QXSSLContext *context, int socket);

// Sends hostName as SNI (in full), runs the handshake within
// handshakeTimeoutSec seconds (polling the socket when it would block), then
// decides on the certificate:
// - ZTA mode with skipVerify: accepted unseen (skipVerify is cleared first
//   when ZTA mode is off);
// - with certChainFunc: the DER chain goes to it; false gives 100005;
// - otherwise the thumbprint pins the server certificate: 64 characters are
//   compared with its SHA-256, 32 with its MD5 (hex, any case); a mismatch,
//   or a non-empty thumbprint of another length, gives 100005; an empty
//   thumbprint accepts.
// The decision is the same on a resumed connection (on the certificate kept
// in the session), which is refused besides when that certificate is not the
// one accepted when the session was kept. A refusal forgets the context's
// session; an acceptance lets the connection's sessions be kept.
// Answers 0, 22, 110, an errno of a failed poll, an SSL_get_error class,
// 100001 or 100005. OpenSSL's error queue is drained into the log.
int QXSSL_connect(QXSSL *session, const char *hostName,
                  int handshakeTimeoutSec = QXSSL_HANDSHAKE_TIMEOUT);

// Writes until everything is written or the socket would block. *sent is
// the number written by this call. Answers 0 (all written), 11 (would
// block, *sent tells how far), 104 (closed), 22, or the SSL_get_error class.
int QXSSL_send(QXSSL *session, const void *buffer, uint64_t length, uint64_t *sent);

// Reads until the buffer is full or no more data is available. Answers 0
// with *received > 0 (possibly partial) or a full buffer, 11 when nothing
// was available, 104 when the peer closed before any byte, 22, or the
// SSL_get_error class.
int QXSSL_recv(QXSSL *session, void *buffer, uint64_t length, uint64_t *received);

// Decrypted bytes already buffered in the session (readable without waiting
// for the socket); 0 for null.
int QXSSL_pending(const QXSSL *session);

// True when the session's handshake resumed a kept TLS session.
bool QXSSL_resumed(const QXSSL *session);

// Shuts down (once, result ignored) and releases the session. 22 for null.
int QXSSL_free(QXSSL *session);

// Releases the SSL_CTX and the kept session and forgets the client
// certificate source; the context struct itself stays with its owner. 22 for
// null, else 0.
int QXSSL_cleanup(QXSSLContext *context);

#endif  // WEXL_TRUST_QXSSL_H
