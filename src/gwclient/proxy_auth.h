// Proxy settings of the gateway HTTP client and the proxy authentication
// step that the connection runs when a proxy answers CONNECT with 407.
#ifndef WEXL_GWCLIENT_PROXY_AUTH_H
#define WEXL_GWCLIENT_PROXY_AUTH_H

#include <sys/socket.h>

class QXHTTPConnection;
class QXUtilMemPool;

// Where the proxy is and who we are to it. Built by the HTTP client facade
// (QXInet::setProxy), which owns it; a connection only points at it.
// The credential texts are owned heap copies, null when absent.
struct ProxySettings {
    // Copies the address when addrLen is 1..sizeof(address), else all zero.
    ProxySettings(const struct sockaddr *addr, socklen_t addrLen);
    ~ProxySettings();
    ProxySettings(const ProxySettings &) = delete;
    ProxySettings &operator=(const ProxySettings &) = delete;

    // Normalises and stores the credentials (a "domain\user" user text is
    // split when no other domain is given). Null arguments are absent; the
    // domain is stored as the empty text when absent. Previous values are
    // released.
    void set_credentials(const char *user, const char *password, const char *domain);

    struct sockaddr_storage address;  // the proxy's address and port
    socklen_t addressLen;
    char *user;
    char *password;
    char *domain;
};

// Proxy authentication schemes (QXHTTPConnection::authScheme).
enum {
    PROXY_AUTH_NONE = 0,
    PROXY_AUTH_NTLM = 1,
    PROXY_AUTH_BASIC = 2,
};

// Called by the connection when the proxy answered 407. `pool` is scratch
// memory that lives until the next CONNECT request has been sent. Answers
// true to send CONNECT again (with a Proxy-Authorization header set on the
// connection's proxy requester), false to give up; the connection then
// fails with the "proxy credentials needed" error kind.
//
// Rounds (connection->authRound): 0 chooses the scheme from up to 16
// challenges (NTLM when any offers it, else Basic; anything else declines) and sets the Basic
// credentials or the NTLM negotiate header; 1 fails for Basic (refused)
// and, for NTLM, answers the proxy's challenge with the authenticate
// message (a malformed challenge leaves the header as it was, so the next
// 407 ends the attempt); 2 fails. Without a user name or a password every
// round declines.
bool handle_proxy_auth(QXHTTPConnection *connection, QXUtilMemPool *pool);

// "Basic " and the base64 text of "user:password", allocated in `pool`;
// null when an argument is null or the pool is exhausted. The clear text
// made on the way is wiped.
char *create_basic_credentials(const char *user, const char *password, QXUtilMemPool *pool);

#endif  // WEXL_GWCLIENT_PROXY_AUTH_H
