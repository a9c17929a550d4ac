// The gateway web client: its settings, the lazy opening of the HTTPS
// connection with the certificate mode and proxy applied, and GET with
// redirects. The launch page operations live in their own file.
#include "gwclient/qxclient.h"

#include "gwclient/http_request.h"

#include "support/log.h"
#include "support/redact.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kModule[] = "qxclient";
// Given to m_inet at construction; setUserAgent replaces it.
const char kDefaultUserAgent[] =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)";
// Requests sent by one httpGet: the first one and up to four redirects.
const int kMaxRequests = 5;
// Buffer for one Location header; a header that cannot be read into it leaves the next request's
// target empty.
const int kLocationSize = 1024;

}  // namespace

// Starts in thumbprint mode with a 30-second connect timeout. An all-zero localAddress makes
// openInet bind nothing.
QXClient::QXClient()
    : serverURL(new QXURL()),
      signinList(nullptr),
      signinWord(0),
      clientCertSource(nullptr),
      m_inet(kDefaultUserAgent, 0),
      signinState(0),
      signinSubState(0),
      signinURL(new QXURL()),
      appletParams(nullptr),
      connectTimeout(30),
      signinFlags(0),
      certificateMode(QXCLIENT_CERT_THUMBPRINT),
      proxyCredentialsFromUrl(false) {
    memset(&localAddress, 0, sizeof(localAddress));
}

// The hash and the list hold malloc'd values that their clear() calls do not free, so each value
// is freed before its container is emptied.
QXClient::~QXClient() {
    for (QXHash::Entry *e = appletParams.first(); e; e = appletParams.next(e)) {
        free(QXHash::entryValue(e));
    }
    appletParams.clear();
    for (QXList::Node *n = signinList.head(); n; n = QXList::nodeNext(n)) {
        free(QXList::nodeData(n));
    }
    signinList.clear();
    delete signinURL;
    m_inet.close();
    delete serverURL;
}

// Static adapter for m_inet's chain callback; applyCertificateMode registers it with `this` as
// `arg`. A null `arg` refuses the chain.
bool QXClient::certChainTrampoline(void *arg, const CertChainEntry *certs, int count, int *reason) {
    QXClient *client = static_cast<QXClient *>(arg);
    if (!client) return false;
    return client->CheckServerCertChain(certs, count, reason);
}

// Refuses every chain, so in modes 0 and 2 a subclass must override this for a handshake to be
// accepted.
bool QXClient::CheckServerCertChain(const CertChainEntry *, int, int *) {
    return false;
}

int QXClient::onCredentials() {
    return 0;
}

// Like the other sign-in hooks, it reports QXCLIENT_E_UNSUPPORTED through `out` and returns 0.
int QXClient::onHostChecker(void *, void *, void *, int *out) {
    if (out) *out = QXCLIENT_E_UNSUPPORTED;
    return 0;
}

int QXClient::onSelectRole(void *, void *, int *out) {
    if (out) *out = QXCLIENT_E_UNSUPPORTED;
    return 0;
}

bool QXClient::onContinueSession() {
    return true;
}

int QXClient::onCacheCleaner(void *, void *, void *, int *out) {
    if (out) *out = QXCLIENT_E_UNSUPPORTED;
    return 0;
}

bool QXClient::onRemediate() {
    return true;
}

// Answering false makes prepareInetAndOpen stop with QXCLIENT_E_PROXY_AUTH at the first proxy-auth
// refusal.
bool QXClient::onProxyAuthRequired(QXStr *, QXStr *, QXStr *, QXStr *, int *out) {
    if (out) *out = QXCLIENT_E_UNSUPPORTED;
    return false;
}

int QXClient::onNextToken(void *, int *out) {
    if (out) *out = QXCLIENT_E_UNSUPPORTED;
    return 0;
}

int QXClient::onNewPin(void *, int *out) {
    if (out) *out = QXCLIENT_E_UNSUPPORTED;
    return 0;
}

int QXClient::onLoginDone() {
    return 0;
}

// Only a different URL closes the connection and replaces the text, so setting the same URL again
// keeps the open connection and its checked certificate. A null URL is ignored.
void QXClient::setURL(const char *url) {
    if (!url) return;
    if (serverURL->text().isEmpty() || strcmp(serverURL->text().c_str(), url) != 0) {
        m_inet.close();
        serverURL->setText(url);
    }
}

void QXClient::setUserAgent(const char *userAgent) {
    m_inet.setUserAgent(userAgent);
}

// A failed assign sets settingLost; after that, every prepareInetAndOpen refuses before
// connecting.
void QXClient::setCookieText(const char *text) {
    if (!cookieText.assign(text)) settingLost = true;
}

// Thumbprint mode clears the chain callback at once, because applyCertificateMode's thumbprint
// case never does. The other modes take effect at the next prepareInetAndOpen.
void QXClient::setCertificateMode(int mode) {
    certificateMode = mode;
    QXLOG(kModule, QXLOG_INFO, "setting certificate");
    if (mode == QXCLIENT_CERT_THUMBPRINT) m_inet.setCertChainCallback(nullptr, nullptr);
}

void QXClient::setServerCertificateDigest(const char *digest) {
    if (!serverCertDigest.assign(digest)) settingLost = true;
}

void QXClient::setLocale(const char *text) {
    if (!locale.assign(text)) settingLost = true;
    QXLOG(kModule, QXLOG_DEBUG, "QXClient::setLocale=%s", locale.c_str());
}

// The port text is kept only together with a host: setProxy("proxy", 8080, ...) stores "8080",
// while a null host empties it. If the user cannot be held, the password is not assigned, and any
// failure marks settingLost.
void QXClient::setProxy(const char *host, int port, const char *user, const char *password) {
    bool held = proxyServer.assign(host);
    if (host) {
        held = proxyPort.format("%d", port) >= 0 && held;
    } else {
        proxyPort.clear();
    }
    held = proxyUser.assign(user) && proxyPassword.assign(password) && held;
    if (!held) settingLost = true;
}

int QXClient::noMemoryForSettings() {
    QXLOG(kModule, QXLOG_ERROR, "No memory for the connection settings");
    return QXCLIENT_E_OUTOFMEMORY;
}

int QXClient::prepareInetAndOpen(bool cookieTextRequired) {
    if (settingLost) {
        // A digest, cookie text or proxy setting is not what was set: no
        // connection is made (or carried on) without it.
        return noMemoryForSettings();
    }
    if (m_inet.isOpen()) {
        // The open connection (the one whose certificate was checked)
        // carries on: each operation still starts from its own cookie text
        // and certificate settings, as a fresh open would, and a connection
        // the gateway closed is made again (resuming the TLS session) under
        // these settings.
        if (m_inet.replaceCookies(cookieText.c_str()) != QXINET_OK) return noMemoryForSettings();
        applyCertificateMode();
        QXLOG(kModule, QXLOG_PARA, "prepareInetAndOpen: returning because m_inet is already open");
        return QXCLIENT_E_SUCCESS;
    }
    // Counts the true answers of onProxyAuthRequired. With the limit at 3, the fourth true answer
    // stops the loop, so there are at most four opens per call.
    int retries = 0;
    for (;;) {
        // Cookies and certificate settings are handed over again on every pass, because a
        // proxy-auth retry closes m_inet in between.
        if (!cookieText.isEmpty()) {
            if (m_inet.setCookies(cookieText.c_str(), nullptr) != QXINET_OK)
                return noMemoryForSettings();
        } else if (cookieTextRequired) {
            QXLOG(kModule, QXLOG_ERROR, "cookie not initialized for qxclient");
            return QXCLIENT_E_PARAMETER;
        }

        applyCertificateMode();

        int rc = useProxySettings();
        if (rc != QXINET_OK) return rc;
        m_inet.setClientCertSource(clientCertSource);
        // Success and every failure other than a proxy-auth refusal are returned as they are.
        rc = openInet();
        if (rc != QXINET_E_PROXY_AUTH) return rc;

        QXLOG(kModule, QXLOG_PARA, "proxy authentication required, calling subclass");
        // Closed before the hook is asked, so the next pass opens a fresh connection with whatever
        // proxy fields the hook filled in.
        m_inet.close();
        int out = 0;
        if (!onProxyAuthRequired(&proxyServer, &proxyPort, &proxyUser, &proxyPassword, &out)) {
            return QXCLIENT_E_PROXY_AUTH;
        }
        // An override that keeps answering true without better credentials
        // would otherwise loop for ever against a proxy that keeps refusing.
        if (++retries > QXCLIENT_MAX_PROXY_AUTH_RETRIES) {
            QXLOG(kModule, QXLOG_ERROR, "proxy authentication still required after %d attempts",
                  retries);
            return QXCLIENT_E_PROXY_AUTH;
        }
    }
}

// Checks in this order: a recorded proxy problem refuses to connect; no proxy server means a
// direct connection; otherwise the configured proxy is used.
int QXClient::useProxySettings() {
    if (!proxyProblem.isEmpty()) {
        QXLOG(kModule, QXLOG_ERROR, "not connecting: %s", proxyProblem.c_str());
        return QXINET_E_CONNECT;
    }
    if (proxyServer.isEmpty()) {
        m_inet.setProxy(nullptr, 0, nullptr, nullptr);
        return QXINET_OK;
    }
    QXLOG(kModule, QXLOG_DEBUG, "using supplied proxy settings (%s:%s)", proxyServer.c_str(),
          proxyPort.c_str());
    char *end = nullptr;
    // "8080" gives 8080, while text with trailing characters such as "80x" gives -1, which m_inet
    // is left to reject.
    long port = strtol(proxyPort.c_str(), &end, 10);
    // Not a number, or out of every range: QXInet refuses it.
    if (!end || *end != '\0' || port < 0 || port > 65536) port = -1;
    int rc =
        m_inet.setProxy(proxyServer.c_str(), (int)port, proxyUser.c_str(), proxyPassword.c_str());
    if (rc != QXINET_OK) {
        // A proxy the user relies on that cannot be used is an error: going
        // direct instead would fail later or leak the traffic past the proxy.
        QXLOG(kModule, QXLOG_ERROR, "supplied proxy settings (%s:%s) are invalid",
              proxyServer.c_str(), proxyPort.c_str());
        // The proxy is cleared from m_inet, but rc is still returned, so the caller stops rather
        // than connecting directly.
        m_inet.setProxy(nullptr, 0, nullptr, nullptr);
    }
    return rc;
}

// The bind length follows the address family; any family other than IPv4 or IPv6, including the
// all-zero default, passes no local address.
int QXClient::openInet() {
    socklen_t localLen = 0;
    if (localAddress.ss_family == AF_INET) {
        localLen = sizeof(struct sockaddr_in);
    } else if (localAddress.ss_family == AF_INET6) {
        localLen = sizeof(struct sockaddr_in6);
    }
    return m_inet.open(serverURL->host().c_str(), serverURL->port(), serverURL->schemeKind(),
                       localLen ? reinterpret_cast<const sockaddr *>(&localAddress) : nullptr,
                       localLen, 0, connectTimeout, nullptr);
}

// Called on every prepareInetAndOpen, including one that reuses an open connection, so a changed
// digest or mode reaches m_inet before the next request.
void QXClient::applyCertificateMode() {
    switch (certificateMode) {
        case QXCLIENT_CERT_EXTERNAL:
        case QXCLIENT_CERT_EXTERNAL_CHAIN:
            QXLOG(kModule, QXLOG_INFO, "verify external");
            m_inet.setThumbprint(serverCertDigest.c_str());
            m_inet.setCertChainCallback(&QXClient::certChainTrampoline, this);
            break;
        case QXCLIENT_CERT_THUMBPRINT:
            m_inet.setThumbprint(serverCertDigest.c_str());
            break;
        default:
            QXLOG(kModule, QXLOG_WARN,
                  "no certificate verification method specified, using internal");
            break;
    }
}

// The string is cleared first, so on failure it holds at most a partial body and nothing from an
// earlier call.
int QXClient::httpGet(const char *target, QXStr &body) {
    body.clear();
    QXStringSink sink(body);
    return httpGet(target, sink);
}

int QXClient::httpGet(const char *target, QXBodySink &body) {
    return get(target, body, nullptr, nullptr);
}

// Both validators are emptied up front, so any answer other than a 200 leaves them empty.
int QXClient::httpGetConditional(const char *target, QXBodySink &body, const QXValidators &stored,
                                 QXValidators &received) {
    received.etag.clear();
    received.lastModified.clear();
    return get(target, body, &stored, &received);
}

int QXClient::httpGetAhead(const char *target, const QXValidators *stored) {
    if (!target) return QXCLIENT_E_PARAMETER;
    // Never opens a connection: the requests ahead ride on the one that is
    // there, behind the answers it is carrying.
    if (!m_inet.isOpen()) return QXCLIENT_E_CONNECTION;
    // The connection is known to be open here, so this only refreshes the cookies and certificate
    // settings and never connects.
    int rc = prepareInetAndOpen(false);
    if (rc == QXCLIENT_E_SUCCESS) rc = m_inet.httpSendAhead("GET", target, "1.0", stored);
    QXStr shown;
    if (rc == QXINET_OK)
        QXLOG(kModule, QXLOG_INFO, "sent request ahead of its turn: %s",
              RedactSessionValues(target, shown));
    return rc;
}

int QXClient::get(const char *target, QXBodySink &body, const QXValidators *stored,
                  QXValidators *received) {
    if (!target) return QXCLIENT_E_PARAMETER;
    QXStr working(target);

    int rc = prepareInetAndOpen(false);
    if (rc != QXCLIENT_E_SUCCESS) {
        QXLOG(kModule, QXLOG_ERROR, "unable to open URL: (%s) with error %d",
              serverURL->text().c_str(), rc);
        return QXCLIENT_E_CONNECTION;
    }

    int status = 0;
    QXStr shown;  // a target as logged, session values masked
    // Request 0 goes to `target`; each 302 replaces `working` with its Location and loops. If the
    // fifth request still answers 302, the loop ends with status 302, which is reported as an HTTP
    // error. The `stored` condition travels with every request, redirects included.
    for (int request = 0; request < kMaxRequests; ++request) {
        rc = m_inet.httpSendRequest("GET", working.c_str(), "1.0", stored);
        if (rc != QXINET_OK) {
            QXLOG(kModule, QXLOG_ERROR, "an error %d occurred sending request to:%s", rc,
                  RedactSessionValues(working.c_str(), shown));
            break;
        }
        int code = 0;
        rc = m_inet.httpGetResponseCode(&code);
        if (rc != QXINET_OK) {
            QXLOG(kModule, QXLOG_ERROR, "an error %d occurred reading HTTP responsecode: %s", rc,
                  RedactSessionValues(working.c_str(), shown));
            break;
        }
        status = code;
        if (status == 302) {
            char location[kLocationSize];
            location[0] = '\0';
            if (m_inet.httpGetResponseHeader("Location", location, sizeof(location)) != QXINET_OK) {
                location[0] = '\0';
            }
            if (!working.assign(location)) {
                QXLOG(kModule, QXLOG_ERROR, "No memory for the redirect target");
                break;
            }
        }
        // The gateway's cookies are collected after every answer, redirects included, so the next
        // prepareInetAndOpen sends them.
        m_inet.getCookies(nullptr, cookieText, false);
        if (status != 302) break;
    }

    // Only a request that carried a condition can be answered "not modified".
    if (status == 304 && stored &&
        (QXValidEntityTag(stored->etag.c_str()) ||
         QXValidModifiedDate(stored->lastModified.c_str())))
        return QXCLIENT_NOT_MODIFIED;
    // The validators are read from the headers before the body is consumed. A value that cannot be
    // stored is cleared, so a half-stored value is never kept.
    if (status == 200) {
        if (received) {
            char value[512];
            if (m_inet.httpGetResponseHeader("ETag", value, sizeof(value)) == QXINET_OK &&
                QXValidEntityTag(value) && !received->etag.assign(value))
                received->etag.clear();  // not kept: the next fetch asks without it
            if (m_inet.httpGetResponseHeader("Last-Modified", value, sizeof(value)) == QXINET_OK &&
                QXValidModifiedDate(value) && !received->lastModified.assign(value))
                received->lastModified.clear();
        }
        // Only a 200 has its body read; a read failure is logged with the caller's target, not the
        // redirect target.
        rc = m_inet.httpRecvResponse(body);
        if (rc == QXINET_OK) return QXCLIENT_E_SUCCESS;
        QXLOG(kModule, QXLOG_ERROR, "an error %d occurred while reading response to: %s", rc,
              RedactSessionValues(target, shown));
        return QXCLIENT_E_READ;
    }
    // Also reached after a send or read error (status 0, or the last status seen) and after too
    // many redirects.
    QXLOG(kModule, QXLOG_ERROR, "server responded with HTTP error %d from url: %s", status,
          RedactSessionValues(target, shown));
    return QXCLIENT_E_FEATURE_DISABLED;
}
