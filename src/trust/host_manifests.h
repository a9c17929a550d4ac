// Where browsers look for the launcher's native-messaging host manifest:
// the one list that the installation self-check and the install steps use,
// so that a browser is added in one place (scripts/package.sh repeats the
// system-wide folders for the system package; its test holds the two
// together).
#ifndef WEXL_TRUST_HOST_MANIFESTS_H
#define WEXL_TRUST_HOST_MANIFESTS_H

#include <stddef.h>

// The host's name, and its manifest's file name in every folder below.
extern const char kHostName[];          // "wexllinux"
extern const char kHostManifestFile[];  // "wexllinux.json"

struct BrowserHostFolder {
    const char *browser;  // as shown to people: "Google Chrome"
    // Below the home directory: the per-user manifest folder, and the
    // browser's own folder, which exists once the browser has been used.
    const char *userFolder;
    const char *profileFolder;
    // The system-wide manifest folder (absolute), which the system package
    // fills; null where the browser documents none.
    const char *systemFolder;
    // The manifest member that lists who may start the host:
    // "allowed_extensions" (Firefox, extension ids) or "allowed_origins"
    // (the Chromium family, "chrome-extension://<id>/").
    const char *allowKey;
};

// The browsers, Firefox first; a static table, valid for the process.
const BrowserHostFolder *BrowserHostFolders(size_t *count);

#endif  // WEXL_TRUST_HOST_MANIFESTS_H
