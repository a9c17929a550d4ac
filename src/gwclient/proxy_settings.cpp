// Proxy settings: the proxy's address and the normalised credentials that
// proxy authentication presents.
#include "gwclient/proxy_auth.h"

#include "support/log.h"
#include "support/str.h"

#include <stdlib.h>
#include <string.h>

namespace {

const char kModule[] = "http_connection";

// A null text stays null, so an absent user or password leaves its field null instead of an empty
// copy.
char *copy_text(const char *text) {
    return text ? QXUtilCopyBytes(text, strlen(text)) : nullptr;
}

void release(char *&slot) {
    free(slot);
    slot = nullptr;
}

}  // namespace

// An address that is null, empty or larger than the storage is dropped: `address` stays all zero
// and `addressLen` stays 0, with no partial copy.
ProxySettings::ProxySettings(const struct sockaddr *addr, socklen_t addrLen)
    : addressLen(0), user(nullptr), password(nullptr), domain(nullptr) {
    memset(&address, 0, sizeof(address));
    if (addr && addrLen >= 1 && addrLen <= sizeof(address)) {
        memcpy(&address, addr, addrLen);
        addressLen = addrLen;
    }
}

ProxySettings::~ProxySettings() {
    release(user);
    if (password) {
        // The password does not outlive the settings in memory.
        memset(password, 0, strlen(password));
    }
    release(password);
    release(domain);
}

// Replaces all three fields and wipes the old password first. With no domain, or a domain that is
// a prefix of the user, a user "CORP\alice" is split at its first backslash into domain "CORP" and
// user "alice". With another domain, say "OTHER", the user is kept whole beside that domain and a
// warning is logged. A user without a backslash keeps the given domain, or an empty one.
void ProxySettings::set_credentials(const char *newUser, const char *newPassword,
                                    const char *newDomain) {
    release(user);
    if (password) memset(password, 0, strlen(password));
    release(password);
    release(domain);

    bool hasUser = newUser && *newUser;
    bool hasDomain = newDomain && *newDomain;
    if (hasUser) {
        const char *slash = strchr(newUser, '\\');
        if (!slash) {
            user = copy_text(newUser);
            domain = copy_text(hasDomain ? newDomain : "");
        } else if (hasDomain && strncmp(newUser, newDomain, strlen(newDomain)) != 0) {
            QXLOG(kModule, QXLOG_WARN, "\\ in user name: %s, domain: %s", newUser, newDomain);
            user = copy_text(newUser);
            domain = copy_text(newDomain);
        } else {
            domain = QXUtilCopyBytes(newUser, static_cast<size_t>(slash - newUser));
            user = copy_text(slash + 1);
        }
    } else {
        if (hasDomain) QXLOG(kModule, QXLOG_WARN, "no user name but domain defined: %s", newDomain);
        domain = copy_text(hasDomain ? newDomain : "");
    }
    // A null password leaves the field null, while an empty one is copied.
    if (newPassword) password = copy_text(newPassword);
}
