// The self-upgrade: downloads the installer package that suits the
// distribution into a private directory, unpacks it with the system's
// archive and package tools (argument vectors, no shell), accepts the new
// executable only when its signature verifies under the key of the signer
// certificate installed with the running launcher and the package is not
// older than the installed launcher, and installs the new files into the
// per-user tree, each renamed over its old version, the executable last.
#include "launcher/linuxapplauncher.h"

#include "launcher/cmddecode.h"
#include "launcher/cmdline.h"
#include "launcher/command_module.h"
#include "launcher/desktop_module.h"
#include "launcher/dialog_module.h"
#include "support/log.h"
#include "trust/elf_signature.h"
#include "trust/host_manifests.h"
#include "trust/install_files.h"
#include "trust/version.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#define LINUXLOG(level, ...)                                                                      \
    QXLogWrite(QXLogGetDefault(), "Wexl::LinuxAppLaucher", (level), "linuxapplauncher", __LINE__, \
               __VA_ARGS__)

namespace {

const char kDebGatewayPath[] = "/zarn-cached/wexl/QuorvelAppLauncher.deb.zip";
const char kRpmGatewayPath[] = "/zarn-cached/wexl/QuorvelAppLauncher.rpm.zip";
const char kDebArchive[] = "QuorvelAppLauncher.deb.zip";
const char kRpmArchive[] = "QuorvelAppLauncher.rpm.zip";
const char kDebPackage[] = "QuorvelAppLauncher.deb";
const char kRpmPackage[] = "QuorvelAppLauncher.rpm";
// Name of the private directory made for each upgrade (mkdtemp pattern).
const char kPrivateDirPrefix[] = "wexlupgrade-";
const int kToolTimeoutSeconds = 300;
// Bounds on what is taken from a package besides the executable.
const size_t kMaxSmallFile = 1024 * 1024;
const size_t kMaxCertificates = 64;

std::string DirName(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Joined(const std::vector<std::string> &argv) {
    std::string text;
    for (const std::string &a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

// The home of the install tree: HOME, else the password database's entry of
// the real user. Only an absolute path is taken.
bool FindHome(std::string &home) {
    const char *env = getenv("HOME");
    if (env && *env) {
        home = env;
    } else {
        struct passwd *pw = getpwuid(getuid());
        if (!pw || !pw->pw_dir || !*pw->pw_dir) return false;
        home = pw->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home[0] == '/';
}

bool IsRegularFile(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The signer certificate installed with the running launcher: cert/domain.crt
// beside the executable (the per-user tree) or one directory up (the
// package layout). Empty when there is none.
std::string InstalledSignerCertificate() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir = DirName(self);
    for (const std::string &base : {dir, DirName(dir)}) {
        std::string cert = (base == "/" ? "" : base) + "/cert/domain.crt";
        struct stat st;
        if (stat(cert.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cert;
    }
    return "";
}

// Removes the installer's private directory (with the downloaded archive in
// it) when the upgrade attempt ends, however it ends.
class PrivateDirGuard {
public:
    explicit PrivateDirGuard(const std::string &dir) : m_dir(dir) {}
    ~PrivateDirGuard() {
        if (!m_dir.empty()) RemoveTree(m_dir);
    }
    PrivateDirGuard(const PrivateDirGuard &) = delete;
    PrivateDirGuard &operator=(const PrivateDirGuard &) = delete;

private:
    std::string m_dir;
};

// What an accepted package installs, read into memory before anything in
// the install tree is touched.
struct PackageContents {
    std::vector<unsigned char> executable;  // the bytes that were verified
    // The executable's modules (file name, verified bytes): the launcher runs
    // them as its own code, so each is signed like the executable.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> modules;
    std::string version;   // the version file as shipped
    std::string manifest;  // doc/wexllinux.json with USR_PATH
    // doc/wexllinux-chromium.json, for every browser of the Chromium family;
    // empty when the package has none (packages before it).
    std::string chromiumManifest;
    std::vector<std::pair<std::string, std::string>> certificates;  // name, content
};

bool ReadCertificates(const std::string &dir, PackageContents &contents) {
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + "/" + e->d_name;
        if (!IsRegularFile(path)) continue;
        std::string content;
        if (contents.certificates.size() >= kMaxCertificates ||
            !ReadSmallFile(path, kMaxSmallFile, content)) {
            ok = false;
            break;
        }
        contents.certificates.push_back({e->d_name, content});
    }
    closedir(d);
    return ok;
}

}  // namespace

bool LinuxAppLaucher::UpgradeImpl(const QXStr &commandText) {
    LINUXLOG(QXLOG_DEBUG, "Upgading %s", "UpgradeImpl");
    if (!SaveCmdLine(commandText)) {
        // The command carries the session cookie: only its length is logged.
        LINUXLOG(QXLOG_ERROR, "SaveCmdLine() failed. strCmdLine = %s",
                 LogSafeMessageText(commandText.c_str()).c_str());
        return false;
    }
    if (!DownloadInstaller()) {
        LINUXLOG(QXLOG_ERROR, "DownloadInstaller() failed. Error code = %d", 0);
        return false;
    }
    if (!LaunchInstaller()) {
        LINUXLOG(QXLOG_ERROR, "LaunchInstaller() failed. Error code = %d", 0);
        return false;
    }
    return true;
}

bool LinuxAppLaucher::DownloadInstaller() {
    LINUXLOG(QXLOG_DEBUG, "Downloading installer %s", "DownloadInstaller");
    QXStr host, serverVersion;
    if (!cmdLine || !cmdLine->GetHost(host)) {
        LINUXLOG(QXLOG_ERROR, "Host is not present in the input");
        return false;
    }
    if (!cmdLine->GetServerVersion(serverVersion)) {
        LINUXLOG(QXLOG_ERROR, "server Version is not present in the input");
        return false;
    }
    installerPath.clear();
    struct utsname names;
    if (uname(&names) != 0) return false;
    LINUXLOG(QXLOG_INFO, "version  = %s", names.version);

    const char *gatewayPath;
    const char *archive;
    if (access("/etc/debian_version", F_OK) == 0) {
        LINUXLOG(QXLOG_INFO, "Installer file to be downloaded: deb file");
        gatewayPath = kDebGatewayPath;
        archive = kDebArchive;
    } else if (access("/etc/redhat-release", F_OK) == 0) {
        LINUXLOG(QXLOG_INFO, "Installer file to be downloaded: rpm file");
        gatewayPath = kRpmGatewayPath;
        archive = kRpmArchive;
    } else {
        // No package suits this system: nothing to download.
        LINUXLOG(QXLOG_INFO, "Unknown type");
        return false;
    }

    // A directory only this user can enter, with a name nobody can predict,
    // instead of fixed names in a shared temporary directory.
    const char *tmp = getenv("TMPDIR");
    std::string templ =
        std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/" + kPrivateDirPrefix + "XXXXXX";
    std::vector<char> dir(templ.begin(), templ.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) {
        LINUXLOG(QXLOG_ERROR, "Unable to create a private directory from %s: %s", templ.c_str(),
                 strerror(errno));
        return false;
    }
    std::string path = std::string(dir.data()) + "/" + archive;
    installerPath.assign(path.c_str());
    LINUXLOG(QXLOG_INFO, "WEXL Installer Path = %s", installerPath.c_str());
    LINUXLOG(QXLOG_INFO, "WEXL Installer Path = %s", gatewayPath);
    if (!HttpDownload(QXStr(gatewayPath), installerPath)) {
        LINUXLOG(QXLOG_ERROR, "HttpDownload failed for %s ", gatewayPath);
        RemoveTree(dir.data());
        installerPath.clear();
        return false;
    }
    return true;
}

bool LinuxAppLaucher::LaunchInstaller() {
    LINUXLOG(QXLOG_DEBUG, "Launching installer %s", "LaunchInstaller");
    const std::string archive = installerPath.c_str();
    const std::string dir = DirName(archive);
    if (archive.empty() ||
        BaseName(dir).compare(0, strlen(kPrivateDirPrefix), kPrivateDirPrefix) != 0) {
        LINUXLOG(QXLOG_ERROR, "No downloaded installer package");
        return false;
    }
    PrivateDirGuard cleanup(dir);
    installerPath.clear();

    std::string home;
    if (!FindHome(home)) {
        LINUXLOG(QXLOG_ERROR, "Home directory not found; upgrade refused");
        return false;
    }
    const std::string trusted = InstalledSignerCertificate();
    if (trusted.empty()) {
        LINUXLOG(QXLOG_ERROR, "No installed signer certificate (cert/domain.crt); upgrade refused");
        return false;
    }

    // The archive's name, not the directory's random one, tells the type.
    const bool deb = BaseName(archive).find("deb") != std::string::npos;
    const std::string out = dir + "/out";
    std::string prefix;
    if (deb) {
        std::vector<std::string> unzip = {"unzip", "-jqo", archive, kDebPackage, "-d", dir};
        LINUXLOG(QXLOG_INFO, "command %s", Joined(unzip).c_str());
        int unzipped = RunProgram(unzip, nullptr, nullptr, kToolTimeoutSeconds);
        std::string package = dir + "/" + kDebPackage;
        std::vector<std::string> dpkg = {"dpkg", "-x", package, out};
        int extracted = -1;
        if (unzipped == 0 && IsRegularFile(package))
            extracted = RunProgram(dpkg, nullptr, nullptr, kToolTimeoutSeconds);
        LINUXLOG(QXLOG_INFO, "command %s", Joined(dpkg).c_str());
        if (unzipped != 0 || extracted != 0) {
            LINUXLOG(QXLOG_ERROR, "Unable to unpack %s (unzip %d, dpkg %d)", archive.c_str(),
                     unzipped, extracted);
            return false;
        }
        LINUXLOG(QXLOG_INFO, "Launching installer ");
        prefix = out + "/opt/wexllinux";
    } else {
        std::vector<std::string> unzip = {"unzip", "-jqo", archive, kRpmPackage, "-d", dir};
        int unzipped = mkdir(out.c_str(), 0700) == 0
                           ? RunProgram(unzip, nullptr, nullptr, kToolTimeoutSeconds)
                           : -1;
        LINUXLOG(QXLOG_INFO, "command %s", Joined(unzip).c_str());
        std::string package = dir + "/" + kRpmPackage;
        std::string payload = dir + "/payload.cpio";
        std::vector<std::string> rpm2cpio = {"rpm2cpio", package};
        std::vector<std::string> cpio = {"cpio", "-idm", "--quiet", "--no-absolute-filenames",
                                         "-D",   out};
        int converted = -1, extracted = -1;
        if (unzipped == 0 && IsRegularFile(package))
            converted = RunProgram(rpm2cpio, nullptr, payload.c_str(), kToolTimeoutSeconds);
        if (converted == 0)
            extracted = RunProgram(cpio, payload.c_str(), nullptr, kToolTimeoutSeconds);
        LINUXLOG(QXLOG_INFO, "command %s > %s; %s < %s", Joined(rpm2cpio).c_str(), payload.c_str(),
                 Joined(cpio).c_str(), payload.c_str());
        if (unzipped != 0 || converted != 0 || extracted != 0) {
            LINUXLOG(QXLOG_ERROR, "Unable to unpack %s (unzip %d, rpm2cpio %d, cpio %d)",
                     archive.c_str(), unzipped, converted, extracted);
            return false;
        }
        prefix = out + "/wexllinux";
    }

    // Accept the package: a signature by the installed signer's key over the
    // new executable, and no step back to an older launcher.
    const std::string newExecutable = prefix + "/bin/wexllinux";
    const std::string packageCert = prefix + "/cert/domain.crt";
    PackageContents contents;
    if (!VerifyFileSignature(newExecutable.c_str(), packageCert.c_str(), &contents.executable) ||
        !SameSignerKey(packageCert.c_str(), trusted.c_str())) {
        LINUXLOG(QXLOG_ERROR, "Unable to verify signature and hence deleted.File name = %s",
                 archive.c_str());
        return false;
    }
    for (const char *module :
         {WEXL_COMMAND_MODULE_FILE, WEXL_DIALOG_MODULE_FILE, WEXL_DESKTOP_MODULE_FILE}) {
        contents.modules.emplace_back(module, std::vector<unsigned char>());
        if (!VerifyFileSignature((prefix + "/bin/" + module).c_str(), packageCert.c_str(),
                                 &contents.modules.back().second)) {
            LINUXLOG(QXLOG_ERROR, "Unable to verify signature and hence deleted.File name = %s",
                     archive.c_str());
            return false;
        }
    }
    if (!deb) LINUXLOG(QXLOG_INFO, "WEXL signature verification successful");
    QXStr packageVersion, installedVersion;
    if (ReadVersionFile((prefix + "/bin/version.ini").c_str(), packageVersion) != 0) {
        LINUXLOG(QXLOG_ERROR, "Package version file missing or unreadable; upgrade refused");
        return false;
    }
    if (GetClientVersion(installedVersion) &&
        qxCompareVersion(packageVersion.c_str(), installedVersion.c_str()) < 0) {
        LINUXLOG(QXLOG_ERROR,
                 "Package version %s is older than the installed version %s; upgrade refused",
                 packageVersion.c_str(), installedVersion.c_str());
        return false;
    }
    if (!ReadSmallFile(prefix + "/bin/version.ini", kMaxSmallFile, contents.version) ||
        !ReadSmallFile(prefix + "/doc/wexllinux.json", kMaxSmallFile, contents.manifest) ||
        !ReadCertificates(prefix + "/cert", contents) ||
        (IsRegularFile(prefix + "/doc/wexllinux-chromium.json") &&
         !ReadSmallFile(prefix + "/doc/wexllinux-chromium.json", kMaxSmallFile,
                        contents.chromiumManifest))) {
        LINUXLOG(QXLOG_ERROR, "Package files missing or unreadable in %s", prefix.c_str());
        return false;
    }

    // Install. Each file replaces its old version in one rename, so an
    // interrupted upgrade leaves the old launcher or the complete new one.
    // The executable comes after everything it uses, and the version file
    // after the executable: an upgrade cut short before the new version is
    // recorded is simply run again by the next command, while a new version
    // recorded beside the old executable would stop all further upgrades.
    const std::string binDir = home + "/wexllinux/bin";
    const std::string certDir = binDir + "/cert";
    const std::string hostsDir = home + "/.mozilla/native-messaging-hosts";
    const std::string manifest = ReplaceAll(contents.manifest, "USR_PATH", JsonStringContent(home));
    const std::string chromiumManifest =
        ReplaceAll(contents.chromiumManifest, "USR_PATH", JsonStringContent(home));
    const std::string version = RewriteInstalledVersion(contents.version);
    auto installCertificates = [&]() {
        LINUXLOG(QXLOG_INFO, "%s %s/cert/* %s/", deb ? "command" : "Launching installer",
                 prefix.c_str(), certDir.c_str());
        if (!MakeDirectories(certDir, 0755)) return false;
        for (const auto &c : contents.certificates)
            if (!WriteFileAtomically(certDir + "/" + c.first, c.second.data(), c.second.size(),
                                     0644))
                return false;
        return true;
    };
    auto installManifest = [&]() {
        LINUXLOG(QXLOG_INFO, "Launching installer %s/doc/wexllinux.json %s/wexllinux.json",
                 prefix.c_str(), hostsDir.c_str());
        if (!MakeDirectories(hostsDir, 0755) ||
            !WriteFileAtomically(hostsDir + "/wexllinux.json", manifest.data(), manifest.size(),
                                 0644))
            return false;
        if (chromiumManifest.empty()) return true;
        // The Chromium family takes its own manifest (extension origins
        // instead of Firefox's extension ids) in each browser's folder.
        size_t count = 0;
        const BrowserHostFolder *folders = BrowserHostFolders(&count);
        for (size_t i = 0; i < count; ++i) {
            if (strcmp(folders[i].allowKey, "allowed_origins") != 0) continue;
            const std::string dir = home + "/" + folders[i].userFolder;
            LINUXLOG(QXLOG_INFO, "Launching installer %s/doc/wexllinux-chromium.json %s/%s",
                     prefix.c_str(), dir.c_str(), kHostManifestFile);
            if (!MakeDirectories(dir, 0755) ||
                !WriteFileAtomically(dir + "/" + kHostManifestFile, chromiumManifest.data(),
                                     chromiumManifest.size(), 0644))
                return false;
        }
        return true;
    };
    bool ok = deb ? installCertificates() && installManifest()
                  : installManifest() && installCertificates();
    if (ok) {
        LINUXLOG(QXLOG_INFO, "Launching installer %s %s/wexllinux", newExecutable.c_str(),
                 binDir.c_str());
        ok = MakeDirectories(binDir, 0755);
        for (const auto &m : contents.modules)
            ok = ok && WriteFileAtomically(binDir + "/" + m.first, m.second.data(), m.second.size(),
                                           0644);
        ok = ok && WriteFileAtomically(binDir + "/wexllinux", contents.executable.data(),
                                       contents.executable.size(), 0755);
    }
    if (ok) {
        LINUXLOG(QXLOG_INFO, "Launching installer %s/bin/version.ini %s/version.ini",
                 prefix.c_str(), binDir.c_str());
        ok = WriteFileAtomically(binDir + "/version.ini", version.data(), version.size(), 0644);
    }
    if (!ok) {
        LINUXLOG(QXLOG_ERROR, "Unable to install the new launcher into %s: %s", home.c_str(),
                 strerror(errno));
        return false;
    }
    return true;
}
