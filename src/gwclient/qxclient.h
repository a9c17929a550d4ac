// The gateway web client: everything needed to talk to one gateway (URL,
// session cookies, expected certificate, user agent, optional proxy) and the
// HTTP client object that does the talking. The launcher derives from it;
// the order of the virtual operations is fixed (the launcher adds its own
// after the last one here).
//
// Contracts: operations answer 0 or a QXCLIENT_E_ code; prepareInetAndOpen
// also passes the negative QXInet codes through. The client owns serverURL,
// its texts, m_inet and the values stored in appletParams (heap copies,
// freed with the client). One thread at a time.
#ifndef WEXL_GWCLIENT_QXCLIENT_H
#define WEXL_GWCLIENT_QXCLIENT_H

#include "gwclient/qxinet.h"
#include "support/str.h"

#include <openssl/types.h>
#include <stdint.h>
#include <sys/socket.h>

struct CertChainEntry;

// Result codes of the gateway client.
enum {
    QXCLIENT_E_SUCCESS = 0,
    QXCLIENT_E_HOST_NOT_FOUND = 1,
    QXCLIENT_E_CONNECTION = 2,
    QXCLIENT_E_NOT_AUTHENTICATED = 3,
    QXCLIENT_E_UNEXPECTED = 4,
    QXCLIENT_E_PARAMETER = 5,
    QXCLIENT_E_OUTOFMEMORY = 6,
    QXCLIENT_E_READ = 7,
    QXCLIENT_E_WRITE = 8,
    QXCLIENT_E_CANCEL = 9,
    QXCLIENT_E_UNSUPPORTED = 10,
    QXCLIENT_E_PROXY_AUTH = 11,
    QXCLIENT_E_REMEDIATE = 12,
    QXCLIENT_E_FEATURE_DISABLED = 13,
    QXCLIENT_E_NO_REALMS = 14,
};

// Page fetched, but no applet found in it (queryJavaAppletParams).
enum { QXCLIENT_NO_APPLET = 17 };
// A conditional GET answered 304: the stored copy is current.
enum { QXCLIENT_NOT_MODIFIED = 18 };

// How the server certificate is judged: 0 and 2 ask CheckServerCertChain
// (plus the thumbprint), 1 gives the TLS layer the thumbprint only, any other
// value hands over nothing.
enum {
    QXCLIENT_CERT_EXTERNAL = 0,
    QXCLIENT_CERT_THUMBPRINT = 1,
    QXCLIENT_CERT_EXTERNAL_CHAIN = 2,
};

// Bound on the proxy-authentication retries that onProxyAuthRequired can ask
// for in one prepareInetAndOpen.
enum { QXCLIENT_MAX_PROXY_AUTH_RETRIES = 3 };

class QXBodySink;
struct QXValidators;

class QXClient {
public:
    QXClient();
    // Slots 0 and 1: frees the values of appletParams and of the sign-in
    // list, then the texts, the URLs and m_inet (which closes it).
    virtual ~QXClient();
    QXClient(const QXClient &) = delete;
    QXClient &operator=(const QXClient &) = delete;

    // Slots 2-8: launch page fetch and applet page parsing. `table` receives
    // a pointer to appletParams (owned by the client).
    virtual int queryAppParams(const QXStr &appId, const QXStr &launchPath, const QXStr &host,
                               QXHash **table);
    virtual int queryJavaAppletParams(const QXStr &appId, const QXStr &launchPath,
                                      const QXStr &host, QXHash **table);
    // parseAppletTags answers QXCLIENT_E_OUTOFMEMORY when a value could not
    // be stored; the three stores below answer false for that alone.
    virtual int parseAppletTags(const QXStr &page, QXHash **result);
    virtual bool setAppletCode(QXStr &className);
    virtual bool addNewAppletParamValue(const QXStr &name, const QXStr &value);
    virtual bool addNewAppletTag(const QXStr &name, const QXStr &value);
    virtual int testServerConnection();

    // Slot 9: the certificate decision during the handshake (modes 0 and 2).
    // The chain is DER, server first, valid only during the call. True
    // accepts; this default refuses.
    virtual bool CheckServerCertChain(const CertChainEntry *entries, int count, int *reasonOut);

    // Slots 10-19: hooks of the gateway sign-in services, which this client
    // does not run; the defaults answer "unsupported" (out-value 10).
    virtual int onCredentials();
    virtual int onHostChecker(void *arg1, void *arg2, void *arg3, int *out);
    virtual int onSelectRole(void *arg1, void *arg2, int *out);
    virtual bool onContinueSession();
    virtual int onCacheCleaner(void *arg1, void *arg2, void *arg3, int *out);
    virtual bool onRemediate();
    // The proxy asks for credentials: an override may fill in the four texts
    // (the client's own proxy fields) and answer true to try again.
    virtual bool onProxyAuthRequired(QXStr *proxyHost, QXStr *proxyPort, QXStr *user,
                                     QXStr *password, int *out);
    virtual int onNextToken(void *arg, int *out);
    virtual int onNewPin(void *arg, int *out);
    virtual int onLoginDone();

    // Setters.
    void setURL(const char *url);  // another URL closes m_inet
    void setUserAgent(const char *userAgent);
    void setCookieText(const char *text);  // null empties it
    void setCertificateMode(int mode);
    void setServerCertificateDigest(const char *digest);
    void setLocale(const char *locale);
    void setProxy(const char *host, int port, const char *user, const char *password);

    // Opens m_inet unless it is open (an open one carries on with the
    // cookie text and certificate settings as they are now): 0,
    // QXCLIENT_E_OUTOFMEMORY (a setter could not hold its value),
    // QXCLIENT_E_PARAMETER (cookie text
    // required but empty), QXCLIENT_E_PROXY_AUTH or a negative QXInet code.
    // A configured proxy that cannot be used (proxyProblem, an unresolvable
    // name, a bad port or address) fails; it never falls back to a direct
    // connection.
    int prepareInetAndOpen(bool cookieTextRequired);
    // GET with up to four redirects; the body of a final 200 goes to `body`
    // (replaced), or to the sink as it arrives (a download to disk).
    // 0, QXCLIENT_E_CONNECTION, _PARAMETER, _READ or _FEATURE_DISABLED.
    int httpGet(const char *target, QXStr &body);
    int httpGet(const char *target, QXBodySink &body);
    // httpGet for a copy already stored with the validators `stored`: every
    // request carries the well-formed ones as a condition. A 304 answers
    // QXCLIENT_NOT_MODIFIED (the sink untouched); a 200 answers 0 with the
    // body in the sink and `received` (replaced) holding the answer's
    // well-formed validators, empty ones for those absent or malformed.
    int httpGetConditional(const char *target, QXBodySink &body, const QXValidators &stored,
                           QXValidators &received);
    // Sends the first request of httpGet(target) - of httpGetConditional
    // with `stored` when not null - now, ahead of its turn, on the open
    // connection, with the cookie text and certificate settings as they are
    // now: a run of downloads is answered back to back instead of one round
    // trip each. The later call then reads that answer. 0 when sent; any
    // other code (no open connection that can carry it, QXINET_MAX_AHEAD
    // waiting) sends nothing, and the later call asks in turn as usual.
    int httpGetAhead(const char *target, const QXValidators *stored);

    // Fields, in their fixed order. Texts marked "sign-in" belong to the
    // gateway sign-in services and stay empty here.
    QXURL *serverURL;
    QXStr signinRealm;
    QXStr signinUser;
    QXStr signinPassword;
    QXStr signinUrl;
    QXStr serverCertDigest;
    QXStr signinToken;
    QXStr appletArchive;
    QXStr appletCode;
    QXStr codebasePath;
    QXStr codebaseUrl;
    QXStr qxidValue;
    QXStr qxdidValue;
    QXStr pageCookies;
    QXStr locale;
    QXList signinList;  // items are heap blocks, freed with the client
    uintptr_t signinWord;
    SSL *clientCertSource;  // not owned
    QXInet m_inet;
    int signinState;
    int signinSubState;
    QXStr signinText1;
    QXStr signinText2;
    QXStr responseBody;
    QXStr signinText3;
    QXStr cookieText;
    QXStr signinText4;
    QXStr signinText5;
    QXStr signinText6;
    QXURL *signinURL;
    QXHash appletParams;  // name -> heap copy of the value (malloc)
    int connectTimeout;   // seconds, for every connection attempt
    int signinFlags;
    QXStr proxyServer;
    QXStr proxyUser;
    QXStr proxyPort;  // decimal text
    QXStr proxyPassword;
    struct sockaddr_storage localAddress;  // all zero: no bind
    int certificateMode;
    // Not empty: a proxy is configured but cannot be used (why, without any
    // password); every prepareInetAndOpen then fails with QXINET_E_CONNECT
    // instead of connecting directly.
    QXStr proxyProblem;
    // The proxy credentials came with the proxy's URL (not from the user).
    bool proxyCredentialsFromUrl;

private:
    // Logs that a connection setting could not be held: QXCLIENT_E_OUTOFMEMORY.
    int noMemoryForSettings();
    // Hands the certificate mode, digest and chain decision to m_inet.
    void applyCertificateMode();
    // The proxy step of opening: the configured proxy (or none) handed to
    // m_inet; QXINET_OK or the reason not to connect.
    int useProxySettings();
    // m_inet.open towards serverURL from the configured local address.
    int openInet();
    int get(const char *target, QXBodySink &body, const QXValidators *stored,
            QXValidators *received);
    static bool certChainTrampoline(void *arg, const CertChainEntry *certs, int count, int *reason);
    bool setCodeBase(const QXStr &value);
    // A setter could not hold its value: prepareInetAndOpen refuses.
    bool settingLost = false;
};

#endif  // WEXL_GWCLIENT_QXCLIENT_H
