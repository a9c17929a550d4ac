// Proxy authentication step run when a proxy answers CONNECT with 407: picks
// Basic or NTLM from the proxy's challenges and puts the matching
// "Proxy-Authorization" header on the next CONNECT, round by round.
#include "gwclient/proxy_auth.h"

#include "gwclient/http_connection.h"
#include "gwclient/http_request.h"
#include "gwclient/ntlm.h"
#include "support/log.h"
#include "support/str.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

const char kModule[] = "http_connection";

// Challenges looked at in one answer: enough for every scheme a proxy
// offers, bounded all the same.
enum { kMaxChallenges = 16 };

const char kAuthorization[] = "Proxy-Authorization";
const char kAuthenticate[] = "Proxy-Authenticate";

bool present(const char *text) {
    return text && *text;
}

// The user name, logged each time it is read.
const char *read_user(const ProxySettings *proxy) {
    const char *user = proxy ? proxy->user : nullptr;
    if (!present(user)) {
        QXLOG(kModule, QXLOG_INFO, "no user name");
        return nullptr;
    }
    QXLOG(kModule, QXLOG_INFO, "user name:%s.", user);
    return user;
}

// Whether a challenge names the scheme: the word itself, then the end or
// a blank ("NTLMv3" is another scheme).
bool offers(const char *value, const char *scheme) {
    size_t n = strlen(scheme);
    return strncasecmp(value, scheme, n) == 0 && (value[n] == '\0' || value[n] == ' ');
}

// Round 0: the scheme from the challenges. NTLM wins wherever it stands
// among them; Basic otherwise.
int choose_scheme(QXHTTPRequester *requester) {
    const char *values[kMaxChallenges] = {};
    int count = requester->get_response_header_values(kAuthenticate, values, kMaxChallenges);
    bool ntlm = false;
    bool basic = false;
    for (int i = 0; i < count; ++i) {
        ntlm = ntlm || offers(values[i], "NTLM");
        basic = basic || offers(values[i], "Basic");
    }
    if (ntlm) {
        QXLOG(kModule, QXLOG_PARA, "Starting NTLM authentication");
        return PROXY_AUTH_NTLM;
    }
    if (basic) {
        QXLOG(kModule, QXLOG_PARA, "Starting Basic authentication");
        return PROXY_AUTH_BASIC;
    }
    return PROXY_AUTH_NONE;
}

}  // namespace

char *create_basic_credentials(const char *user, const char *password, QXUtilMemPool *pool) {
    if (!user || !password || !pool) return nullptr;
    size_t length = strlen(user) + strlen(password);
    // Both sizes below must fit the pool's int sizes.
    if (length > 0x3FFFFFFF / 2) return nullptr;
    int plainSize = static_cast<int>(length + 2);
    char *plain = static_cast<char *>(pool->allocate(plainSize));
    if (!plain) return nullptr;
    snprintf(plain, static_cast<size_t>(plainSize), "%s:%s", user, password);
    int headerSize = static_cast<int>((length + 3) / 3 * 4 + 7);
    char *header = static_cast<char *>(pool->allocate(headerSize));
    bool ok = header != nullptr;
    if (ok) {
        memcpy(header, "Basic ", 6);
        ok = QXUtilBase64Encode(reinterpret_cast<const unsigned char *>(plain),
                                static_cast<int>(length + 1), header + 6, headerSize - 6) == 0;
    }
    // The pool outlives this call: leave no clear password in it.
    memset(plain, 0, static_cast<size_t>(plainSize));
    return ok ? header : nullptr;
}

bool handle_proxy_auth(QXHTTPConnection *connection, QXUtilMemPool *pool) {
    if (!connection) return false;
    ProxySettings *proxy = connection->get_proxy();
    QXHTTPRequester *requester = connection->get_proxy_requester();
    const char *user = read_user(proxy);
    if (!user || !present(proxy->password) || !requester) return false;

    switch (connection->authRound) {
        case 0: {
            connection->authScheme = choose_scheme(requester);
            if (connection->authScheme == PROXY_AUTH_NONE) return false;
            if (connection->authScheme == PROXY_AUTH_BASIC) {
                user = read_user(proxy);
                if (const char *value = create_basic_credentials(user, proxy->password, pool))
                    requester->add_request_header(kAuthorization, value);
            } else {
                requester->add_request_header(kAuthorization, kNtlmNegotiateHeader);
            }
            connection->authRound = 1;
            return true;
        }
        case 1: {
            if (connection->authScheme == PROXY_AUTH_BASIC) {
                QXLOG(kModule, QXLOG_WARN, "Authentication failed");
                return false;
            }
            if (connection->authScheme == PROXY_AUTH_NTLM) {
                QXLOG(kModule, QXLOG_PARA, "Step 2 of NTLM authentication");
                // The challenge is the NTLM value, wherever it stands.
                const char *values[kMaxChallenges] = {};
                int count =
                    requester->get_response_header_values(kAuthenticate, values, kMaxChallenges);
                const char *challenge = nullptr;
                for (int i = 0; i < count && !challenge; ++i)
                    if (offers(values[i], "NTLM")) challenge = values[i];
                if (challenge) {
                    user = read_user(proxy);
                    const char *domain = present(proxy->domain) ? proxy->domain : nullptr;
                    QXLOG(kModule, QXLOG_INFO, "user: %s, domain: %s", user ? user : "(null)",
                          domain ? domain : "(null)");
                    if (const char *value =
                            create_ntlm_credentials(challenge, user, proxy->password, domain, pool))
                        requester->add_request_header(kAuthorization, value);
                }
            }
            connection->authRound = 2;
            return true;
        }
        case 2:
            QXLOG(kModule, QXLOG_WARN, "Authentication failed");
            return false;
        default:
            return true;
    }
}
