// The desktop half (desktop_module.h) as the command stages use it: the
// module is loaded on the first call that needs it, never for the hello.
//
// Contract: every function answers a failure, after a log line, when the
// module cannot be loaded. No password reaches the log. One thread at a
// time.
#ifndef WEXL_LAUNCHER_DESKTOP_H
#define WEXL_LAUNCHER_DESKTOP_H

#include "support/str.h"

#include <string>

// The proxy the desktop's settings name for `url`: "direct://" for none,
// else a proxy URL. Only a GNOME session (XDG_CURRENT_DESKTOP) has the
// settings read; elsewhere the answer is "direct://" without loading
// anything. False (with `why`) when they cannot be read.
bool DesktopProxyFor(const char *url, std::string &proxyUri, std::string &why);

// Credentials kept in the keyring for the proxy "host:port": 1 found, 0
// none, -1 no keyring (logged).
int KeyringLookup(const char *hostPort, QXStr &user, QXStr &password);
// Keeps or forgets them; false (logged) when the keyring refuses.
bool KeyringStore(const char *hostPort, const char *user, const char *password);
bool KeyringClear(const char *hostPort);

#endif  // WEXL_LAUNCHER_DESKTOP_H
