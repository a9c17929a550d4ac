// The HTTP client object through which the gateway client talks HTTPS to the
// gateway: name resolution, the TLS context, one connection, requests with
// fixed default headers, a cookie jar fed by Set-Cookie answers, and the
// parsed gateway URL (QXURL).
//
// Contracts: every QXInet operation answers 0 or one of the negative
// QXINET_E_ codes below; nothing throws. A QXInet owns its TLS context, its
// connection, the current requester and the proxy settings; all of them are
// released by close() or by the destructor. Texts given to setters are
// copied. One thread at a time.
#ifndef WEXL_GWCLIENT_QXINET_H
#define WEXL_GWCLIENT_QXINET_H

#include "support/str.h"

#include <memory>
#include <openssl/types.h>
#include <sys/socket.h>

struct CertChainEntry;  // one DER certificate of the server's chain (trust/qxssl.h)

// Result codes of QXInet operations.
enum {
    QXINET_OK = 0,
    QXINET_E_BUFFER_TOO_SMALL = -2,  // header value (with its NUL) does not fit
    QXINET_E_TLS = -3,               // the TLS context could not be set up
    QXINET_E_RESOLVE = -4,           // no/empty host, or a name did not resolve
    QXINET_E_NOT_OPEN = -5,
    QXINET_E_ALREADY_OPEN = -6,
    QXINET_E_CONNECT = -7,
    QXINET_E_REQUEST = -8,  // no request made, or sending / reading the head failed
    QXINET_E_BODY = -9,
    QXINET_E_NOT_FOUND = -11,  // header or cookie absent
    QXINET_E_NULL_ARGUMENT = -12,
    QXINET_E_UNSUPPORTED = -13,  // HTTP version other than 1.0, or not HTTPS
    QXINET_E_PROXY_AUTH = -15,   // the proxy needs credentials
    QXINET_E_NO_MEMORY = -16,    // a setting or text could not be held
};

// Scheme kinds of a URL.
enum { QXURL_SCHEME_HTTP = 1, QXURL_SCHEME_HTTPS = 2 };

// Default time-outs, in seconds.
enum { QXINET_REQUEST_TIMEOUT = 30, QXINET_BODY_TIMEOUT = 30 };

// Requests that may wait for their answers on one connection (httpSendAhead):
// what a launch page names beyond this is requested in turn.
enum { QXINET_MAX_AHEAD = 16 };

// The caller's decision on the server's certificate chain: `arg` is the value
// given to setCertChainCallback, `certs` the DER chain (server first, valid
// only during the call), `reason` an out code (0 on entry). True accepts.
typedef bool (*QXInetCertChainFunc)(void *arg, const CertChainEntry *certs, int count, int *reason);

// Parsed gateway URL. Setting the text re-parses it; a port named by an
// earlier text stays when the new text names none.
class QXURL {
public:
    QXURL();  // the parse of "": HTTPS, port 443, path "/"
    explicit QXURL(const char *text);
    QXURL(const QXURL &) = delete;
    QXURL &operator=(const QXURL &) = delete;

    void setText(const char *text);  // null counts as ""

    const QXStr &text() const { return m_text; }
    int schemeKind() const { return m_schemeKind; }
    const QXStr &host() const { return m_host; }
    int port() const { return m_port; }
    const QXStr &path() const { return m_path; }
    const QXStr &lastSegment() const { return m_lastSegment; }

private:
    void parse();

    QXStr m_text;
    int m_schemeKind;
    QXStr m_host;
    int m_port;
    QXStr m_path;
    QXStr m_lastSegment;
};

// One cookie of the jar.
struct QXCookie {
    QXStr name;
    QXStr value;
    QXStr path;
    QXStr expires;
    bool secure = false;
};

// Parses one Set-Cookie header value into `out` (fields replaced): a value
// without "=" gives an empty name. False only when memory runs out (`out`
// then holds part of it and must not be used).
[[nodiscard]] bool QXInetParseSetCookie(const char *value, QXCookie &out);

class QXBodySink;
struct QXValidators;
struct QXInetRecord;  // the implementation record (qxinet.cpp)

class QXInet {
public:
    // Copies the user agent (null counts as ""); nothing is open.
    QXInet(const char *userAgent, int fipsMode);
    ~QXInet();  // close(), then releases the texts, the jar and the proxy
    QXInet(const QXInet &) = delete;
    QXInet &operator=(const QXInet &) = delete;

    // Resolves `host`, sets up TLS and connects within `timeoutSeconds`.
    // `localAddr` (length 0 or null: none) is bound before connecting. `fqdn`
    // (null: the host) is the TLS server name. After a failed connect the
    // connection stays in place: the object counts as open until close().
    int open(const char *host, int port, int schemeKind, const struct sockaddr *localAddr,
             socklen_t localLen, int openFlags, int timeoutSeconds, const char *fqdn);
    bool isOpen() const;
    // Releases requester, connection and TLS context; empties the cookie jar.
    void close();

    // All null/0 deletes the proxy settings. "DOMAIN\user" carries a domain.
    // The settings take effect at the next open(); an open connection goes
    // on using those it was opened with until close().
    int setProxy(const char *host, int port, const char *user, const char *password);
    // The certificate settings below apply to the next open and to every
    // connection an open one makes again (a gateway that closed it).
    void setThumbprint(const char *thumbprint);
    void setUserAgent(const char *userAgent);
    void setClientCertSource(SSL *source);                           // not owned
    void setCertChainCallback(QXInetCertChainFunc func, void *arg);  // null func removes it

    // Adds the name=value pieces of a ";"-separated text with `path` (null:
    // "/"); pieces named "path" or "secure" and pieces without "=" are
    // skipped. Answers 0, or QXINET_E_NO_MEMORY when a cookie cannot be
    // held (the pieces before it stay in the jar).
    [[nodiscard]] int setCookies(const char *text, const char *path);
    // Empties the jar, then setCookies(text, "/"): the jar a fresh open
    // would start with, for an open connection that carries on. Answers as
    // setCookies.
    [[nodiscard]] int replaceCookies(const char *text);
    // With a name: that cookie's value (-11 when absent). Without: all
    // cookies as "n=v; n2=v2", with attributes when asked. -5 when not open.
    int getCookies(const char *name, QXStr &target, bool withAttributes);

    // `conditional` (null: none) adds If-None-Match / If-Modified-Since for
    // the validators that are well-formed (QXValidEntityTag and
    // QXValidModifiedDate); the others are left out.
    //
    // When requests went out ahead of their turn (httpSendAhead), the first
    // of them that is still waiting is this request only if the bytes are
    // the same: its answer is then read instead of sending it again. Any
    // other request gives up the answers still to come (a new connection
    // carries it), so an answer is never taken for another request's. A
    // request sent ahead whose connection ended before any byte of its
    // answer is sent again on a new connection.
    int httpSendRequest(const char *method, const char *uri, const char *version,
                        const QXValidators *conditional = nullptr);
    // Sends the request httpSendRequest would make with the same arguments
    // now, ahead of its turn, on the established connection (pipelining):
    // the gateway answers the waiting requests back to back. 0 when sent;
    // QXINET_E_NOT_OPEN when no established connection can carry it (the
    // previous answer said the connection closes, or none was made yet),
    // QXINET_E_REQUEST when QXINET_MAX_AHEAD requests are waiting already or
    // a sending failed (the answers to those sent before are still read,
    // but the connection carries no request after them),
    // QXINET_E_UNSUPPORTED or QXINET_E_NO_MEMORY as httpSendRequest.
    int httpSendAhead(const char *method, const char *uri, const char *version,
                      const QXValidators *conditional = nullptr);
    int httpGetResponseCode(int *code);
    // Copies the first header of that name (any case) with its NUL.
    int httpGetResponseHeader(const char *name, char *buffer, int bufferSize);
    // Reads the body into `target` (replaced), or hands it to `sink` as it
    // arrives. 0, or a negative code (QXINET_E_BODY when it failed or was
    // cut short).
    int httpRecvResponse(QXStr &target);
    int httpRecvResponse(QXBodySink &sink);

    // Time-outs of the request/head step and of the body read (seconds).
    void setTimeouts(int requestSeconds, int bodySeconds);
    // Budget of the TLS handshake of the next open (seconds, default 60).
    void setHandshakeTimeout(int seconds);

private:
    // The connection step of open(), once the address and TLS context are
    // in place.
    int connect(struct sockaddr *server, socklen_t serverLen, const struct sockaddr *localAddr,
                socklen_t localLen, int timeoutSeconds);

    std::unique_ptr<QXInetRecord> m_record;
    int m_fipsMode;
};

#endif  // WEXL_GWCLIENT_QXINET_H
