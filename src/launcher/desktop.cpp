// The command stages' side of the desktop module: loading it on demand and
// turning its answers into the launcher's texts and log lines.
#include "launcher/desktop.h"

#include "launcher/desktop_module.h"
#include "launcher/module_loader.h"
#include "support/log.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char *const kModule = "Wexl::LinuxAppLaucher";

// Bounds of what the keyring hands back.
enum { kMaxUser = 512, kMaxPassword = 1024, kMaxProxyUri = 2048 };

template <typename Fn>
Fn Symbol(const char *name) {
    return reinterpret_cast<Fn>(LoadModuleSymbol(WEXL_DESKTOP_MODULE_FILE, name, kModule));
}

}  // namespace

bool DesktopProxyFor(const char *url, std::string &proxyUri, std::string &why) {
    proxyUri.clear();
    // GNOME's settings are read by GIO's GNOME resolver, which serves only
    // GNOME sessions; elsewhere nothing is loaded and the route is direct.
    const char *desktops = getenv("XDG_CURRENT_DESKTOP");
    if (!desktops || !strstr(desktops, "GNOME")) {
        proxyUri = "direct://";
        return true;
    }
    static WexlDesktopProxyForFn fn = Symbol<WexlDesktopProxyForFn>("WexlDesktopProxyFor");
    if (!fn) {
        why = "the desktop module cannot be loaded";
        return false;
    }
    char out[kMaxProxyUri];
    if (!fn(url, out, sizeof out)) {
        why = out;
        return false;
    }
    proxyUri = out;
    return true;
}

int KeyringLookup(const char *hostPort, QXStr &user, QXStr &password) {
    static WexlKeyringLookupFn fn = Symbol<WexlKeyringLookupFn>("WexlKeyringLookup");
    if (!fn) return -1;
    char u[kMaxUser];
    char p[kMaxPassword];
    int rc = fn(hostPort, u, sizeof u, p, sizeof p);
    if (rc == 1) {
        if (!user.assign(u) || !password.assign(p)) {
            // Credentials that cannot be held count as not found.
            user.clear();
            password.clear();
            rc = 0;
        }
    } else if (rc < 0) {
        QXLOG(kModule, QXLOG_WARN, "The keyring cannot be asked for the proxy credentials: %s", u);
    }
    OPENSSL_cleanse(p, sizeof p);
    return rc;
}

bool KeyringStore(const char *hostPort, const char *user, const char *password) {
    static WexlKeyringStoreFn fn = Symbol<WexlKeyringStoreFn>("WexlKeyringStore");
    bool ok = fn && fn(hostPort, user, password) == 1;
    if (!ok) QXLOG(kModule, QXLOG_WARN, "The proxy credentials for %s could not be kept", hostPort);
    return ok;
}

bool KeyringClear(const char *hostPort) {
    static WexlKeyringClearFn fn = Symbol<WexlKeyringClearFn>("WexlKeyringClear");
    bool ok = fn && fn(hostPort) == 1;
    if (!ok)
        QXLOG(kModule, QXLOG_WARN, "The kept proxy credentials for %s could not be removed",
              hostPort);
    return ok;
}
