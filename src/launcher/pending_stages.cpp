// Stages of the launcher whose bodies come with later work (self-upgrade).
// Until then each one fails with one log line
// saying that its stage is not built yet; a body that lands elsewhere
// replaces the matching definition here.
#include "launcher/linuxapplauncher.h"
#include "support/log.h"

namespace {

bool NotBuilt(const char *module, const char *operation) {
    QXLOG(module, QXLOG_ERROR, "%s: stage not built yet", operation);
    return false;
}

const char *const kLinux = "Wexl::LinuxAppLaucher";

}  // namespace

// Self-upgrade.
bool LinuxAppLaucher::UpgradeImpl(const QXStr &) {
    return NotBuilt(kLinux, "UpgradeImpl");
}
bool LinuxAppLaucher::SaveCmdLine(const QXStr &) {
    return NotBuilt(kLinux, "SaveCmdLine");
}
bool LinuxAppLaucher::ReadSavedCmdLine(QXStr &) {
    return NotBuilt(kLinux, "ReadSavedCmdLine");
}
void LinuxAppLaucher::DeleteSavedCmdLine() {
    NotBuilt(kLinux, "DeleteSavedCmdLine");
}
bool LinuxAppLaucher::DownloadInstaller() {
    return NotBuilt(kLinux, "DownloadInstaller");
}
bool LinuxAppLaucher::LaunchInstaller() {
    return NotBuilt(kLinux, "LaunchInstaller");
}

