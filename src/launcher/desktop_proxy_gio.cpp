// The desktop's proxy for a URL through GIO's default proxy resolver, part
// of the module wexl_desktop.so. On GNOME, glib-networking's resolver reads
// the org.gnome.system.proxy settings (manual hosts, ignore list, automatic
// mode) and has a PAC file or URL evaluated by its PAC runner.
#include "launcher/desktop_module.h"

#include <string.h>

#include <gio/gio.h>

extern "C" __attribute__((visibility("default"))) int WexlDesktopProxyFor(const char *url,
                                                                          char *out,
                                                                          size_t outSize) {
    if (!url || !out || outSize == 0) return 0;
    out[0] = '\0';
    GProxyResolver *resolver = g_proxy_resolver_get_default();  // not owned
    GError *error = nullptr;
    gchar **proxies = resolver ? g_proxy_resolver_lookup(resolver, url, nullptr, &error) : nullptr;
    int found = 0;
    if (proxies && proxies[0]) {
        if (strlen(proxies[0]) < outSize) {
            memcpy(out, proxies[0], strlen(proxies[0]) + 1);
            found = 1;
        } else {
            g_strlcpy(out, "proxy URL too long", outSize);
        }
    } else {
        g_strlcpy(out, error ? error->message : "no proxy resolver", outSize);
    }
    g_strfreev(proxies);
    if (error) g_error_free(error);
    return found;
}
