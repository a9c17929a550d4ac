// The per-user and system-wide folders in which each supported browser
// looks for native-messaging host manifests on Linux.
#include "trust/host_manifests.h"

const char kHostName[] = "wexllinux";
const char kHostManifestFile[] = "wexllinux.json";

namespace {

// Firefox, the only entry keyed by allowed_extensions, comes first. The installer writes the
// Chromium manifest into the user folder of every entry keyed by allowed_origins, so a
// Chromium-family browser added here gets that manifest with no other change.
const BrowserHostFolder kFolders[] = {
    {"Firefox", ".mozilla/native-messaging-hosts", ".mozilla",
     "/usr/lib/mozilla/native-messaging-hosts", "allowed_extensions"},
    {"Chromium", ".config/chromium/NativeMessagingHosts", ".config/chromium",
     "/etc/chromium/native-messaging-hosts", "allowed_origins"},
    {"Google Chrome", ".config/google-chrome/NativeMessagingHosts", ".config/google-chrome",
     "/etc/opt/chrome/native-messaging-hosts", "allowed_origins"},
    {"Brave", ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
     ".config/BraveSoftware/Brave-Browser", nullptr, "allowed_origins"},
    {"Microsoft Edge", ".config/microsoft-edge/NativeMessagingHosts", ".config/microsoft-edge",
     "/etc/opt/edge/native-messaging-hosts", "allowed_origins"},
    {"Vivaldi", ".config/vivaldi/NativeMessagingHosts", ".config/vivaldi", nullptr,
     "allowed_origins"},
};

}  // namespace

// The count comes from the array's size at compile time (six entries), so it follows any entry
// added above; count must not be null.
const BrowserHostFolder *BrowserHostFolders(size_t *count) {
    *count = sizeof kFolders / sizeof kFolders[0];
    return kFolders;
}
