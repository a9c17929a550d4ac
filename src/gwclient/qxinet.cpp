// The HTTP client facade of the gateway client: URL parsing, opening the
// HTTPS connection (name resolution, TLS context, ZTA rule), the cookie jar,
// and one request at a time with the fixed default headers.
#include "gwclient/qxinet.h"

#include "gwclient/http_connection.h"
#include "gwclient/http_request.h"
#include "gwclient/proxy_auth.h"
#include "support/log.h"
#include "trust/qxssl.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>

namespace {

const char kModuleInet[] = "QXInet";
const char kModuleLower[] = "qxinet";
const char kModuleSend[] = "QXInet::httpSendRequest";
const char kDefaultAgent[] = "qxclient/5.0";
// At most this many Set-Cookie headers of one response go into the jar.
const int kMaxSetCookies = 10;
const size_t kHostBufferSize = 1025;
// An unread body of at most this many bytes (a redirect's page) is read and
// dropped so that the connection can carry the next request.
const int kMaxDrain = 64 * 1024;
// How long such a body may take; a slower one costs a new connection instead.
const int kDrainSeconds = 2;

}  // namespace

// ------------------------------------------------------------------ QXURL

QXURL::QXURL() : m_schemeKind(QXURL_SCHEME_HTTPS), m_port(0) {
    parse();
}

QXURL::QXURL(const char *text) : m_schemeKind(QXURL_SCHEME_HTTPS), m_port(0) {
    setText(text);
}

void QXURL::setText(const char *text) {
    // A text that cannot be held leaves an empty host: nothing connects.
    if (!m_text.assign(text ? text : "")) m_text.clear();
    parse();
}

void QXURL::parse() {
    const char *text = m_text.c_str();
    const char *sep = strstr(text, "://");
    const char *authority = text;
    m_schemeKind = QXURL_SCHEME_HTTPS;
    if (sep) {
        if (sep - text == 4 && strncasecmp(text, "http", 4) == 0) {
            m_schemeKind = QXURL_SCHEME_HTTP;
        }
        authority = sep + 3;
    }
    const char *slash = strchr(authority, '/');
    int authorityLen = slash ? (int)(slash - authority) : (int)strlen(authority);
    const char *last = strrchr(text, '/');
    bool held = m_host.assign(authority, authorityLen) && m_path.assign(slash ? slash : "/") &&
                m_lastSegment.assign(last ? last + 1 : "");

    // Port: an IPv6 literal keeps its colons inside the brackets.
    int hostLen = m_host.length();
    const char *host = m_host.c_str();
    if (hostLen > 0 && host[0] == '[') {
        const char *close = strchr(host, ']');
        if (close) {
            if (close[1] == ':' && close[2] != '\0') {
                m_port = (int)strtol(close + 2, nullptr, 10);
            }
            QXStr inner(host + 1, (int)(close - host - 1), nullptr);
            held = held && m_host.assign(inner);
        }
    } else {
        const char *colon = strchr(host, ':');
        if (colon && colon[1] != '\0') {
            m_port = (int)strtol(colon + 1, nullptr, 10);
            held = held && m_host.assign(host, (int)(colon - host));
        }
    }
    // A part that cannot be held leaves no host: the URL cannot be opened.
    if (!held) m_host.clear();
    if (m_port == 0) m_port = m_schemeKind == QXURL_SCHEME_HTTP ? 80 : 443;
}

// ------------------------------------------------------------- Set-Cookie

namespace {

// Text from `start` up to the next ";" or the end.
[[nodiscard]] bool takeUntilSemicolon(const char *start, QXStr &out) {
    const char *end = strchr(start, ';');
    return out.assign(start, end ? (int)(end - start) : (int)strlen(start));
}

}  // namespace

bool QXInetParseSetCookie(const char *value, QXCookie &out) {
    if (!value) value = "";
    const char *eq = strchr(value, '=');
    bool held =
        eq ? out.name.assign(value, (int)(eq - value)) && takeUntilSemicolon(eq + 1, out.value)
           : out.name.assign("") && takeUntilSemicolon(value, out.value);
    const char *path = strstr(value, "path=");
    held = held && (path ? takeUntilSemicolon(path + 5, out.path) : out.path.assign(""));
    const char *expires = strstr(value, "expires=");
    held = held && (expires && expires > value ? takeUntilSemicolon(expires + 8, out.expires)
                                               : out.expires.assign(""));
    const char *secure = strstr(value, "; secure");
    out.secure = secure && secure > value;
    return held;
}

// ------------------------------------------------------------------ QXInet

// A TLS context is cleaned up before it is released.
struct SslContextRelease {
    void operator()(QXSSLContext *ctx) const {
        QXSSL_cleanup(ctx);
        delete ctx;
    }
};

struct QXInetRecord {
    std::unique_ptr<QXSSLContext, SslContextRelease> sslContext;
    std::unique_ptr<QXHTTPConnection> connection;
    std::unique_ptr<QXHTTPRequester> requester;
    // The requests sent ahead of their turn on `connection` and not yet
    // taken by httpSendRequest, oldest first, as the bytes that went out:
    // the connection's next answers are theirs, in this order.
    std::deque<std::string> ahead;
    // Sending a request ahead failed (the gateway may have closed, or part
    // of a request went out): the answers to those in `ahead` may still be
    // read, but the connection carries no request after them.
    bool aheadStopped = false;
    std::unique_ptr<ProxySettings> proxy;
    // The settings the open connection was made with (it only points at
    // them): they live until close() even when setProxy replaces `proxy`,
    // then held by `replacedProxy`.
    ProxySettings *openProxy = nullptr;
    std::unique_ptr<ProxySettings> replacedProxy;
    // A setting (thumbprint, user agent) could not be held: the next open
    // fails rather than connect without it.
    bool settingLost = false;
    QXStr host;
    QXStr fqdn;
    QXStr thumbprint;
    int port = 0;
    int schemeKind = QXURL_SCHEME_HTTPS;
    QXStr userAgent;
    QXHash jar;  // name -> QXCookie*, owned here
    SSL *clientCertSource = nullptr;
    int openFlags = 0;
    int fipsMode = 0;
    QXInetCertChainFunc certChainFunc = nullptr;
    void *certChainArg = nullptr;
    int requestTimeout = QXINET_REQUEST_TIMEOUT;
    int bodyTimeout = QXINET_BODY_TIMEOUT;
    int handshakeTimeout = QXSSL_HANDSHAKE_TIMEOUT;

    QXInetRecord() : jar(nullptr) {}
    ~QXInetRecord() { clearJar(); }

    void clearJar() {
        for (QXHash::Entry *e = jar.first(); e; e = jar.next(e)) {
            delete static_cast<QXCookie *>(QXHash::entryValue(e));
        }
        jar.clear();
    }
    // Takes ownership of `cookie`; a cookie of the same name is released.
    void store(QXCookie *cookie) {
        void *old = jar.set(cookie->name.c_str(), cookie);
        if (old && old != cookie) delete static_cast<QXCookie *>(old);
    }
};

namespace {

// Handed to the TLS layer; forwards the chain to the caller's decision.
bool forwardCertChain(QXSSLContext *, void *arg, CertChainEntry *chain, int count, int *reason) {
    QXInetRecord *record = static_cast<QXInetRecord *>(arg);
    if (!record || !record->certChainFunc) return false;
    return record->certChainFunc(record->certChainArg, chain, count, reason);
}

// Numeric text of an address and its port, for the log.
void numericAddress(const struct sockaddr *addr, socklen_t len, char *out, size_t outSize) {
    if (getnameinfo(addr, len, out, outSize, nullptr, 0, NI_NUMERICHOST) != 0) {
        snprintf(out, outSize, "?");
    }
}

// Resolves a TCP endpoint, logging the failure or every address found under
// `what` ("UMB host" or "proxy"). The caller frees the answer; null on failure.
struct addrinfo *resolveTcp(const char *host, int port, const char *what) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    struct addrinfo *result = nullptr;
    int err = getaddrinfo(host, service, &hints, &result);
    if (err != 0 || !result) {
        QXLOG(kModuleInet, QXLOG_ERROR, "getaddrinfo failed to resolve %s %s, err %d", what, host,
              err);
        if (result) freeaddrinfo(result);
        return nullptr;
    }
    for (struct addrinfo *ai = result; ai; ai = ai->ai_next) {
        char numeric[NI_MAXHOST];
        numericAddress(ai->ai_addr, ai->ai_addrlen, numeric, sizeof(numeric));
        QXLOG(kModuleInet, QXLOG_INFO, "%s %s resolved to %s, port %d", what, host, numeric, port);
    }
    return result;
}

// 0.0.0.0 or ::, which no proxy can be.
bool isUnspecified(const struct sockaddr *addr) {
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr == INADDR_ANY;
    if (addr->sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr);
    return false;
}

}  // namespace

QXInet::QXInet(const char *userAgent, int fipsMode)
    : m_record(std::make_unique<QXInetRecord>()), m_fipsMode(fipsMode) {
    if (!m_record->userAgent.assign(userAgent ? userAgent : "")) m_record->settingLost = true;
    m_record->fipsMode = fipsMode;
}

QXInet::~QXInet() {
    close();
}

bool QXInet::isOpen() const {
    return m_record->connection != nullptr;
}

void QXInet::close() {
    QXInetRecord *r = m_record.get();
    r->requester.reset();
    r->ahead.clear();
    r->aheadStopped = false;
    if (r->connection) {
        r->connection->disconnect();
        r->connection.reset();
    }
    r->replacedProxy.reset();
    r->openProxy = nullptr;
    r->sslContext.reset();
    r->clearJar();
}

void QXInet::setThumbprint(const char *thumbprint) {
    if (!m_record->thumbprint.assign(thumbprint)) {
        // Neither the next open nor a connection made again may go on with
        // the thumbprint this one was meant to replace.
        m_record->settingLost = true;
        close();
        return;
    }
    // A connection opened again judges the server by the current settings.
    if (m_record->sslContext)
        QXSSL_set_thumbprint(m_record->sslContext.get(), m_record->thumbprint.c_str());
}

void QXInet::setUserAgent(const char *userAgent) {
    if (!m_record->userAgent.assign(userAgent)) m_record->settingLost = true;
}

void QXInet::setClientCertSource(SSL *source) {
    m_record->clientCertSource = source;
}

void QXInet::setCertChainCallback(QXInetCertChainFunc func, void *arg) {
    m_record->certChainFunc = func;
    m_record->certChainArg = func ? arg : nullptr;
    if (QXSSLContext *ctx = m_record->sslContext.get()) {
        QXSSL_set_cert_chain_func(ctx, func ? &forwardCertChain : nullptr);
        QXSSL_set_cert_chain_arg(ctx, func ? m_record.get() : nullptr);
    }
}

int QXInet::replaceCookies(const char *text) {
    m_record->clearJar();
    return setCookies(text, nullptr);
}

void QXInet::setTimeouts(int requestSeconds, int bodySeconds) {
    m_record->requestTimeout = requestSeconds;
    m_record->bodyTimeout = bodySeconds;
}

void QXInet::setHandshakeTimeout(int seconds) {
    m_record->handshakeTimeout = seconds;
}

namespace {

// The host and TLS server name of the next connection (the name is the
// host when `fqdn` is null or empty); false when memory runs out.
bool rememberTarget(QXInetRecord *r, const char *host, const char *fqdn) {
    if (!r->host.assign(host)) return false;
    if (fqdn && *fqdn) {
        QXLOG(kModuleLower, QXLOG_DEBUG, "FQDN is '%s'", fqdn);
        return r->fqdn.assign(fqdn);
    }
    if (fqdn)
        QXLOG(kModuleLower, QXLOG_DEBUG, "Received FQDN is empty so setting it to '%s'", host);
    else
        QXLOG(kModuleLower, QXLOG_DEBUG, "FQDN was NULL, so setting fqdn as '%s'", host);
    return r->fqdn.assign(host);
}

// The address to connect to: through a proxy only the port is ours (the
// proxy resolves the gateway's name), otherwise the host's first address.
// False when the name does not resolve.
bool serverAddress(const QXInetRecord *r, const char *host, int port,
                   struct sockaddr_storage &server, socklen_t &serverLen) {
    memset(&server, 0, sizeof(server));
    serverLen = 0;
    if (r->proxy) {
        struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&server);
        in->sin_family = AF_INET;
        in->sin_port = htons((uint16_t)port);
        serverLen = sizeof(*in);
        return true;
    }
    struct addrinfo *result = resolveTcp(host, port, "UMB host");
    if (!result) return false;
    if (result->ai_addrlen <= sizeof(server)) {
        memcpy(&server, result->ai_addr, result->ai_addrlen);
        serverLen = result->ai_addrlen;
    }
    freeaddrinfo(result);
    return true;
}

// The TLS context of the next connection: the ZTA rule for mTLS names, the
// client certificate, the thumbprint and the chain decision. Null when it
// cannot be set up.
std::unique_ptr<QXSSLContext, SslContextRelease> makeTlsContext(QXInetRecord *r, int fipsMode) {
    std::unique_ptr<QXSSLContext, SslContextRelease> ctx(new QXSSLContext());
    memset(ctx.get(), 0, sizeof(QXSSLContext));
    const char *name = r->fqdn.c_str();
    if (strstr(name, ".e.") || strncmp(name, "e.", 2) == 0) {
        QXLOG(kModuleLower, QXLOG_DEBUG, "Setting ZTA mode as it is mTLS URL '%s'", name);
        QXSSL_set_ZTA_mode(ctx.get(), 1);
    }
    if (r->clientCertSource) QXSSL_set_client_cert_source(ctx.get(), r->clientCertSource);
    if (!r->thumbprint.isEmpty()) QXSSL_set_thumbprint(ctx.get(), r->thumbprint.c_str());
    if (QXSSL_init(ctx.get(), (unsigned)fipsMode) != QXSSL_OK) return nullptr;
    if (r->certChainFunc) {
        QXSSL_set_cert_chain_func(ctx.get(), &forwardCertChain);
        QXSSL_set_cert_chain_arg(ctx.get(), r);
    }
    return ctx;
}

}  // namespace

int QXInet::open(const char *host, int port, int schemeKind, const struct sockaddr *localAddr,
                 socklen_t localLen, int openFlags, int timeoutSeconds, const char *fqdn) {
    QXInetRecord *r = m_record.get();
    if (!host || !*host) return QXINET_E_RESOLVE;
    if (!rememberTarget(r, host, fqdn)) return QXINET_E_NO_MEMORY;
    r->port = port;
    r->schemeKind = schemeKind;
    if (r->connection) return QXINET_E_ALREADY_OPEN;

    struct sockaddr_storage server;
    socklen_t serverLen = 0;
    if (!serverAddress(r, host, port, server, serverLen)) return QXINET_E_RESOLVE;
    r->openFlags = openFlags;
    if (schemeKind != QXURL_SCHEME_HTTPS) return QXINET_E_UNSUPPORTED;
    if (r->settingLost) return QXINET_E_NO_MEMORY;
    r->sslContext = makeTlsContext(r, m_fipsMode);
    if (!r->sslContext) return QXINET_E_TLS;
    return connect(reinterpret_cast<struct sockaddr *>(&server), serverLen, localAddr, localLen,
                   timeoutSeconds);
}

int QXInet::connect(struct sockaddr *server, socklen_t serverLen, const struct sockaddr *localAddr,
                    socklen_t localLen, int timeoutSeconds) {
    QXInetRecord *r = m_record.get();
    r->connection = std::make_unique<QXHTTPConnection>(server, serverLen, r->fqdn.c_str(),
                                                       localAddr, localAddr ? localLen : 0);
    r->connection->set_ssl_context(r->sslContext.get());
    r->connection->set_proxy(r->proxy.get());
    r->openProxy = r->proxy.get();
    r->connection->set_handshake_timeout(r->handshakeTimeout);
    r->connection->set_non_blocking(true);
    int rc = r->connection->timed_connect(timeoutSeconds);
    if (rc == QXHTTP_COMPLETE) return QXINET_OK;
    const char *host = r->host.c_str();
    if (r->connection->get_error_kind() == QXCONN_ERR_PROXY_AUTH) {
        QXLOG(kModuleInet, QXLOG_ERROR, "failed to connect to (%s) proxy credentials needed", host);
        return QXINET_E_PROXY_AUTH;
    }
    QXLOG(kModuleInet, QXLOG_ERROR, "failed to connect to (%s) error %d", host,
          r->connection->get_sys_err());
    return QXINET_E_CONNECT;
}

int QXInet::setProxy(const char *host, int port, const char *user, const char *password) {
    QXInetRecord *r = m_record.get();
    // New settings apply at the next open; an open connection keeps its own.
    if (r->proxy && r->proxy.get() == r->openProxy) r->replacedProxy = std::move(r->proxy);
    r->proxy.reset();
    if (!host && port == 0 && !user && !password) {
        QXLOG(kModuleLower, QXLOG_PARA, "proxy settings deleted");
        return QXINET_OK;
    }
    if (!host || !*host) {
        QXLOG(kModuleInet, QXLOG_ERROR, "getaddrinfo failed to resolve proxy %s, err %d",
              host ? host : "", EAI_NONAME);
        return QXINET_E_RESOLVE;
    }
    if (port < 1 || port > 65535) {
        QXLOG(kModuleInet, QXLOG_ERROR, "proxy %s: port %d is outside 1-65535", host, port);
        return QXINET_E_RESOLVE;
    }
    struct addrinfo *result = resolveTcp(host, port, "proxy");
    if (!result) return QXINET_E_RESOLVE;
    if (isUnspecified(result->ai_addr)) {
        // 0.0.0.0 or :: would reach this machine by accident, not a proxy.
        QXLOG(kModuleInet, QXLOG_ERROR, "proxy %s is the unspecified address, not a proxy", host);
        freeaddrinfo(result);
        return QXINET_E_RESOLVE;
    }
    r->proxy = std::make_unique<ProxySettings>(result->ai_addr, result->ai_addrlen);
    freeaddrinfo(result);

    // "DOMAIN\user": the domain is what stands before the first backslash.
    const char *domainEnd = user ? strchr(user, '\\') : nullptr;
    if (domainEnd) {
        QXStr domain(user, (int)(domainEnd - user), nullptr);
        r->proxy->set_credentials(domainEnd + 1, password, domain.c_str());
    } else {
        r->proxy->set_credentials(user, password, nullptr);
    }
    return QXINET_OK;
}

int QXInet::setCookies(const char *text, const char *path) {
    if (!text) return QXINET_OK;
    QXStr copy(text);
    const char *cookiePath = path ? path : "/";
    int pos = 0;
    while (pos <= copy.length()) {
        int end = copy.findChar(';', pos);
        if (end < 0) end = copy.length();
        const char *piece = copy.c_str() + pos;
        int pieceLen = end - pos;
        while (pieceLen > 0 && *piece == ' ') {
            ++piece;
            --pieceLen;
        }
        const char *eq = static_cast<const char *>(memchr(piece, '=', pieceLen));
        if (eq) {
            int nameLen = (int)(eq - piece);
            bool attribute = (nameLen == 4 && strncmp(piece, "path", 4) == 0) ||
                             (nameLen == 6 && strncmp(piece, "secure", 6) == 0);
            if (!attribute) {
                auto cookie = std::make_unique<QXCookie>();
                if (!cookie->name.assign(piece, nameLen) ||
                    !cookie->value.assign(eq + 1, pieceLen - nameLen - 1) ||
                    !cookie->path.assign(cookiePath))
                    return QXINET_E_NO_MEMORY;
                m_record->store(cookie.release());
            }
        }
        pos = end + 1;
    }
    return QXINET_OK;
}

int QXInet::getCookies(const char *name, QXStr &target, bool withAttributes) {
    QXInetRecord *r = m_record.get();
    if (!r->connection) return QXINET_E_NOT_OPEN;
    if (name) {
        QXCookie *cookie = static_cast<QXCookie *>(r->jar.get(name));
        if (!cookie) return QXINET_E_NOT_FOUND;
        return target.assign(cookie->value) ? QXINET_OK : QXINET_E_NO_MEMORY;
    }
    target.clear();
    bool held = true;
    bool firstOne = true;
    for (QXHash::Entry *e = r->jar.first(); held && e; e = r->jar.next(e)) {
        const QXCookie *cookie = static_cast<const QXCookie *>(QXHash::entryValue(e));
        if (!firstOne) held = target.append("; ");
        firstOne = false;
        held = held && target.append(cookie->name) && target.append("=") &&
               target.append(cookie->value);
        if (held && withAttributes) {
            held = target.append("; path=") && target.append(cookie->path) &&
                   (cookie->expires.isEmpty() ||
                    (target.append("; expires=") && target.append(cookie->expires))) &&
                   (!cookie->secure || target.append("; secure"));
        }
    }
    if (held) return QXINET_OK;
    // A list cut short would send a session without some of its cookies.
    target.clear();
    return QXINET_E_NO_MEMORY;
}

// The previous response must be off the connection before it carries the
// next request: otherwise the rest of its body would be read as the next
// response's head. A small body of known length (a redirect page) is read
// and dropped; otherwise the connection is not reused.
static void settlePreviousResponse(QXInetRecord *r) {
    QXHTTPRequester *prev = r->requester.get();
    if (!prev || !r->connection || prev->m_state == QXREQ_IDLE) return;
    if (!r->connection->is_reusable()) return;
    bool clean = false;
    if (prev->m_state == QXREQ_READING_BODY && prev->contentRemaining >= 0 &&
        prev->contentRemaining <= kMaxDrain) {
        QXStr scratch;
        clean = prev->get_response_body(r->connection.get(), &scratch, kDrainSeconds) ==
                    QXHTTP_COMPLETE &&
                prev->m_state == QXREQ_IDLE;
    }
    if (!clean) r->connection->set_reusable(false);
}

namespace {

// Sets up `req` for a request of the fixed default headers, the condition
// and the jar's cookies for `uri`. QXINET_OK or QXINET_E_NO_MEMORY.
int prepareRequest(QXInetRecord *r, QXHTTPRequester &req, const char *method, const char *uri,
                   const char *version, const QXValidators *conditional) {
    req.set_method(method);
    req.set_uri(uri);
    req.set_version(version);

    req.add_request_header("Accept", "*/*");
    req.add_request_header("Accept-Language", "en-us");
    req.add_request_header("Connection", "Keep-Alive");
    req.add_request_header("User-Agent",
                           r->userAgent.isEmpty() ? kDefaultAgent : r->userAgent.c_str());
    char hostHeader[kHostBufferSize];
    format_host_name(r->host.c_str(), hostHeader, sizeof(hostHeader));
    QXLOG(kModuleInet, QXLOG_INFO, "Updating request host header to %s", hostHeader);
    req.add_request_header("Host", hostHeader);
    if (conditional && QXValidEntityTag(conditional->etag.c_str()))
        req.add_request_header("If-None-Match", conditional->etag.c_str());
    if (conditional && QXValidModifiedDate(conditional->lastModified.c_str()))
        req.add_request_header("If-Modified-Since", conditional->lastModified.c_str());

    const char *target = uri ? uri : "";
    bool https = r->schemeKind == QXURL_SCHEME_HTTPS;
    for (QXHash::Entry *e = r->jar.first(); e; e = r->jar.next(e)) {
        const QXCookie *cookie = static_cast<const QXCookie *>(QXHash::entryValue(e));
        if (strncasecmp(target, cookie->path.c_str(), cookie->path.length()) != 0) continue;
        if (cookie->secure && !https) continue;
        if (cookie->name.equals("QXID") || cookie->name.equals("QXDID")) {
            QXStr value(cookie->value);
            if (!value.append("; path=/; secure")) return QXINET_E_NO_MEMORY;
            req.add_cookie(cookie->name.c_str(), value.c_str());
        } else {
            req.add_cookie(cookie->name.c_str(), cookie->value.c_str());
        }
    }
    return QXINET_OK;
}

// The answers still to come for the requests sent ahead are not read: the
// connection is not used again, and the next request makes a new one.
void giveUpAhead(QXInetRecord *r) {
    if (r->ahead.empty() && !r->aheadStopped) return;
    r->ahead.clear();
    r->aheadStopped = false;
    r->connection->set_reusable(false);
}

// True when `next` is the oldest request still waiting for its answer after
// going out ahead of its turn: it then expects that answer, following the
// previous one on the same connection. Otherwise every waiting request is
// given up.
bool takeTurnAhead(QXInetRecord *r, QXHTTPRequester &next) {
    if (r->ahead.empty()) {
        giveUpAhead(r);  // only when sending ahead stopped the connection
        return false;
    }
    const std::string &sent = r->ahead.front();
    QXHTTPRequester *prev = r->requester.get();
    bool same = r->connection->is_reusable() && next.build_request(nullptr) == 0 &&
                next.request_length() == sent.size() &&
                memcmp(next.request_bytes(), sent.data(), sent.size()) == 0 &&
                next.expect_answer_after(prev);
    if (!same) {
        giveUpAhead(r);
        return false;
    }
    r->ahead.pop_front();
    return true;
}

}  // namespace

int QXInet::httpSendAhead(const char *method, const char *uri, const char *version,
                          const QXValidators *conditional) {
    QXInetRecord *r = m_record.get();
    if (version && strcmp(version, "1.0") != 0) return QXINET_E_UNSUPPORTED;
    // Only a connection that is up and stays up carries requests whose
    // answers are to follow the present ones.
    if (!r->connection || !r->connection->is_reusable() ||
        r->connection->get_state() != QXCONN_CONNECTED)
        return QXINET_E_NOT_OPEN;
    if (r->aheadStopped || r->ahead.size() >= QXINET_MAX_AHEAD) return QXINET_E_REQUEST;
    QXHTTPRequester req;
    if (prepareRequest(r, req, method, uri, version, conditional) != QXINET_OK)
        return QXINET_E_NO_MEMORY;
    req.noConnect = true;
    if (req.do_request_timed(r->connection.get(), nullptr, r->requestTimeout) != QXHTTP_COMPLETE) {
        int code = 0;
        req.get_error(&code);
        QXLOG(kModuleInet, QXLOG_ERROR, "failed to issue HTTP request. Error %d", code);
        // The answers to the requests sent before may have come already
        // (a gateway that answered them and closed): they are still read.
        // Part of this one may have gone out: nothing follows them.
        r->aheadStopped = true;
        return QXINET_E_REQUEST;
    }
    r->ahead.emplace_back(req.request_bytes(), req.request_length());
    return QXINET_OK;
}

int QXInet::httpSendRequest(const char *method, const char *uri, const char *version,
                            const QXValidators *conditional) {
    QXInetRecord *r = m_record.get();
    QXLOG(kModuleSend, QXLOG_INFO, "Sending http request verb: %s", method ? method : "");
    if (version && strcmp(version, "1.0") != 0) return QXINET_E_UNSUPPORTED;
    if (!r->connection) return QXINET_E_NOT_OPEN;

    settlePreviousResponse(r);
    auto next = std::make_unique<QXHTTPRequester>();
    if (prepareRequest(r, *next, method, uri, version, conditional) != QXINET_OK) {
        giveUpAhead(r);
        r->requester.reset();
        return QXINET_E_NO_MEMORY;
    }
    bool sentAhead = takeTurnAhead(r, *next);
    r->requester = std::move(next);
    QXHTTPRequester *req = r->requester.get();

    int rc = sentAhead ? QXHTTP_COMPLETE
                       : req->do_request_timed(r->connection.get(), nullptr, r->requestTimeout);
    if (rc != QXHTTP_COMPLETE) {
        int code = 0;
        req->get_error(&code);
        QXLOG(kModuleInet, QXLOG_ERROR, "failed to issue HTTP request. Error %d", code);
        // A failed exchange leaves no response to ask about, and the
        // connection in an unknown state: the next request makes a new one.
        r->connection->set_reusable(false);
        r->requester.reset();
        return QXINET_E_REQUEST;
    }
    rc = req->get_response_headers(r->connection.get(), r->requestTimeout);
    if (sentAhead && rc == QXHTTP_ERROR && req->buffered_bytes() == 0) {
        // The gateway ended the connection before answering a request that
        // went out ahead: no answer of it can come. Asking again on a new
        // connection is what sending it in turn would have done.
        QXLOG(kModuleInet, QXLOG_INFO, "Connection ended before the answer; asking again");
        giveUpAhead(r);
        r->connection->set_reusable(false);
        rc = req->do_request_timed(r->connection.get(), nullptr, r->requestTimeout);
        if (rc == QXHTTP_COMPLETE)
            rc = req->get_response_headers(r->connection.get(), r->requestTimeout);
    }
    if (rc != QXHTTP_COMPLETE) {
        int code = 0;
        req->get_error(&code);
        QXLOG(kModuleInet, QXLOG_ERROR, "failed to get HTTP response headers. Error %d", code);
        r->connection->set_reusable(false);
        r->requester.reset();
        return QXINET_E_REQUEST;
    }

    const char *values[kMaxSetCookies];
    int count = req->get_response_header_values("Set-Cookie", values, kMaxSetCookies);
    for (int i = 0; i < count; ++i) {
        auto cookie = std::make_unique<QXCookie>();
        if (!QXInetParseSetCookie(values[i], *cookie)) {
            // A session cookie that cannot be kept would fail the requests
            // that follow: this one fails now.
            QXLOG(kModuleInet, QXLOG_ERROR, "No memory for the cookies of the response");
            r->connection->set_reusable(false);
            r->requester.reset();
            return QXINET_E_NO_MEMORY;
        }
        QXLogAddSecret(cookie->value.c_str(), cookie->value.length());
        r->store(cookie.release());
    }
    return QXINET_OK;
}

int QXInet::httpGetResponseCode(int *code) {
    QXInetRecord *r = m_record.get();
    if (!r->connection) return QXINET_E_NOT_OPEN;
    if (!r->requester) return QXINET_E_REQUEST;
    if (!code) return QXINET_E_NULL_ARGUMENT;
    *code = r->requester->statusCode;
    return QXINET_OK;
}

int QXInet::httpGetResponseHeader(const char *name, char *buffer, int bufferSize) {
    QXInetRecord *r = m_record.get();
    if (!r->connection) return QXINET_E_NOT_OPEN;
    if (!r->requester) return QXINET_E_REQUEST;
    if (!name || !buffer) return QXINET_E_NULL_ARGUMENT;
    const char *value = r->requester->get_response_header(name);
    if (!value) return QXINET_E_NOT_FOUND;
    size_t len = strlen(value);
    if (bufferSize <= 0 || len + 1 > (size_t)bufferSize) return QXINET_E_BUFFER_TOO_SMALL;
    memcpy(buffer, value, len + 1);
    return QXINET_OK;
}

int QXInet::httpRecvResponse(QXStr &target) {
    target.clear();
    QXStringSink sink(target);
    return httpRecvResponse(sink);
}

int QXInet::httpRecvResponse(QXBodySink &sink) {
    QXInetRecord *r = m_record.get();
    if (!r->connection) return QXINET_E_NOT_OPEN;
    if (!r->requester) return QXINET_E_REQUEST;
    QXHTTPRequester *req = r->requester.get();
    int rc = req->get_response_body(r->connection.get(), &sink, r->bodyTimeout);
    if (rc == QXHTTP_COMPLETE && req->contentRemaining > 0) {
        // The time ran out before the announced length arrived: a cut body
        // is not a body. The rest may still come, so the connection cannot
        // carry another request.
        r->connection->set_reusable(false);
        QXLOG(kModuleInet, QXLOG_ERROR,
              "failed to get HTTP response body. Error %d (%d of %d bytes)", rc,
              req->contentLength - req->contentRemaining, req->contentLength);
        return QXINET_E_BODY;
    }
    if (rc != QXHTTP_COMPLETE) {
        r->connection->set_reusable(false);
        QXLOG(kModuleInet, QXLOG_ERROR, "failed to get HTTP response body. Error %d", rc);
        return QXINET_E_BODY;
    }
    return QXINET_OK;
}
