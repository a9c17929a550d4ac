// Stages of the launcher whose bodies come with later work (certificate
// check, version decision, self-upgrade, actions and launch parameters,
// downloads, Java runtime). Until then each one fails with one log line
// saying that its stage is not built yet; a body that lands elsewhere
// replaces the matching definition here.
#include "launcher/linuxapplauncher.h"
#include "support/log.h"

namespace {

bool NotBuilt(const char *module, const char *operation) {
    QXLOG(module, QXLOG_ERROR, "%s: stage not built yet", operation);
    return false;
}

const char *const kApp = "Wexl::AppLauncher";
const char *const kLinux = "Wexl::LinuxAppLaucher";

}  // namespace

// Version decision and launch token.
bool AppLauncher::IsAppLaunchTokenExpired() {
    return NotBuilt(kApp, "IsAppLaunchTokenExpired");
}
bool AppLauncher::NeedUpgrade() {
    return NotBuilt(kApp, "NeedUpgrade");
}
bool LinuxAppLaucher::GetClientVersion(QXStr &) {
    return NotBuilt(kLinux, "GetClientVersion");
}
bool LinuxAppLaucher::CheckLaunchTokenTime() {
    return NotBuilt(kLinux, "CheckLaunchTokenTime");
}

// Actions and launch parameters.
bool AppLauncher::LaunchApp() {
    return NotBuilt(kApp, "LaunchApp");
}
bool AppLauncher::queryAppLaunchParams(QXStr &) {
    return NotBuilt(kApp, "queryAppLaunchParams");
}
int AppLauncher::queryJavaAppLaunchParams(QXHash **) {
    NotBuilt(kApp, "queryJavaAppLaunchParams");
    return QXCLIENT_E_UNEXPECTED;
}
void AppLauncher::FormatHostBlock(QXStr &) {
    NotBuilt(kApp, "FormatHostBlock");
}
void AppLauncher::FormatServerBlock(QXStr &, bool) {
    NotBuilt(kApp, "FormatServerBlock");
}
void AppLauncher::AddBrowserParams(QXHash *) {
    NotBuilt(kApp, "AddBrowserParams");
}
void AppLauncher::AddAdditionalZorvatelAppletParams(QXHash *) {
    NotBuilt(kApp, "AddAdditionalZorvatelAppletParams");
}
void AppLauncher::FormatParamTable(QXHash *, QXStr &) {
    NotBuilt(kApp, "FormatParamTable");
}
bool AppLauncher::StartApp() {
    return NotBuilt(kApp, "StartApp");
}
bool AppLauncher::StopApp() {
    return NotBuilt(kApp, "StopApp");
}
bool AppLauncher::UnInstallApp() {
    return NotBuilt(kApp, "UnInstallApp");
}
bool AppLauncher::SetTivCookieApp() {
    return NotBuilt(kApp, "SetTivCookieApp");
}

// Certificate check.
bool LinuxAppLaucher::IsHostAllowed() {
    return NotBuilt(kLinux, "IsHostAllowed");
}
bool LinuxAppLaucher::VerifyServerCertificate() {
    return NotBuilt(kLinux, "VerifyServerCertificate");
}
bool LinuxAppLaucher::CheckServerCertChain(const CertChainEntry *, int, int *) {
    return NotBuilt(kLinux, "CheckServerCertChain");
}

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

// Downloads.
bool LinuxAppLaucher::HttpDownload(const QXStr &, const QXStr &) {
    return NotBuilt(kLinux, "HttpDownload");
}
bool LinuxAppLaucher::DownloadFile(const QXStr &, const QXStr &, bool &, const QXStr *) {
    return NotBuilt(kLinux, "DownloadFile");
}
bool LinuxAppLaucher::MoveFile(const QXStr &, const QXStr &) {
    return NotBuilt(kLinux, "MoveFile");
}

// Java runtime.
bool LinuxAppLaucher::LaunchQuorvelApplet(QXHash *) {
    return NotBuilt(kLinux, "LaunchQuorvelApplet");
}
int LinuxAppLaucher::LoadJVMCreateFunc() {
    NotBuilt(kLinux, "LoadJVMCreateFunc");
    return 1;
}
