// The interface between the command stages and the desktop half, the module
// "wexl_desktop.so" beside the executable: the desktop's proxy settings
// through GIO's proxy resolver (GNOME's manual and automatic settings, a PAC
// file or URL evaluated by glib-networking's PAC runner) and the proxy
// credentials kept in the desktop's keyring through libsecret. Only this
// module links GIO and libsecret, and it is loaded only on the command path
// when one of them is needed, never for the hello.
//
// Contract: plain C functions, no exceptions; texts are copied into the
// caller's buffers, always NUL-terminated, and answered as failures when
// they do not fit. Nothing here logs a password. One thread at a time.
#ifndef WEXL_LAUNCHER_DESKTOP_MODULE_H
#define WEXL_LAUNCHER_DESKTOP_MODULE_H

#include <stddef.h>

extern "C" {

// The first proxy the desktop names for `url` ("direct://" for none, else
// a proxy URL such as "http://host:port" or "socks5://host:port") into
// `out`. 1 on success, 0 when the resolver failed (`out` then holds why).
typedef int (*WexlDesktopProxyForFn)(const char *url, char *out, size_t outSize);

// Credentials kept for the proxy `hostPort` ("host:port"): 1 found (user
// and password filled), 0 none kept, -1 the keyring cannot be reached
// (`user` then holds why).
typedef int (*WexlKeyringLookupFn)(const char *hostPort, char *user, size_t userSize,
                                   char *password, size_t passwordSize);
// Keeps (replaces) the credentials for `hostPort`: 1 stored, 0 failed.
typedef int (*WexlKeyringStoreFn)(const char *hostPort, const char *user, const char *password);
// Forgets every credential kept for `hostPort`: 1 done (also when there
// was none), 0 failed.
typedef int (*WexlKeyringClearFn)(const char *hostPort);

int WexlDesktopProxyFor(const char *url, char *out, size_t outSize);
int WexlKeyringLookup(const char *hostPort, char *user, size_t userSize, char *password,
                      size_t passwordSize);
int WexlKeyringStore(const char *hostPort, const char *user, const char *password);
int WexlKeyringClear(const char *hostPort);
}

#define WEXL_DESKTOP_MODULE_FILE "wexl_desktop.so"

#endif  // WEXL_LAUNCHER_DESKTOP_MODULE_H
