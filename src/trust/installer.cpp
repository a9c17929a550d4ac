// The self-upgrade: downloads the installer package that suits the
// distribution into a private directory and replaces the per-user launcher
// with what the package's signed statement names. The steps: unpack (the
// package read in-process from the downloaded zip, the statement found),
// accept (the statement verified with the key of the signer certificate
// installed with the running launcher, its version not older than the
// installed one), read (every file the installer writes taken from the
// package, checked against the statement's size and SHA-256, the executable
// and its modules also against their own signatures) and install (each file
// renamed over its old version, the executable and the version file last).
#include "launcher/linuxapplauncher.h"

#include "launcher/cmddecode.h"
#include "launcher/cmdline.h"
#include "launcher/command_module.h"
#include "launcher/desktop_module.h"
#include "launcher/dialog_module.h"
#include "support/fdio.h"
#include "support/log.h"
#include "trust/elf_signature.h"
#include "trust/host_manifests.h"
#include "trust/install_files.h"
#include "trust/install_location.h"
#include "trust/openssl_handles.h"
#include "trust/package_archive.h"
#include "trust/signed_statement.h"
#include "trust/upgrade_dir.h"
#include "trust/version.h"

#include <openssl/evp.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kModule[] = "Wexl::LinuxAppLaucher";

const char kDebGatewayPath[] = "/zarn-cached/wexl/QuorvelAppLauncher.deb.zip";
const char kRpmGatewayPath[] = "/zarn-cached/wexl/QuorvelAppLauncher.rpm.zip";
const char kDebArchive[] = "QuorvelAppLauncher.deb.zip";
const char kRpmArchive[] = "QuorvelAppLauncher.rpm.zip";
const char kDebPackage[] = "QuorvelAppLauncher.deb";
const char kRpmPackage[] = "QuorvelAppLauncher.rpm";
// Where the launcher's tree lies in each package.
const char kDebPrefix[] = "opt/wexllinux";
const char kRpmPrefix[] = "wexllinux";

// The files the installer writes, by their path in the package.
const char kExecutableFile[] = "bin/wexllinux";
const char kVersionFile[] = "bin/version.ini";
const char kSignerCertFile[] = "cert/domain.crt";
const char kFirefoxManifestFile[] = "doc/wexllinux.json";
const char kChromiumManifestFile[] = "doc/wexllinux-chromium.json";
const char kCertDir[] = "cert/";
// Bounds on what is taken from a package besides the executable and modules.
const size_t kMaxSmallFile = 1024 * 1024;
const size_t kMaxCertificates = 64;

std::string BaseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the installer's private directory (with the downloaded archive in
// it) and drops its lock when the upgrade attempt ends, however it ends.
class PrivateDirGuard {
public:
    explicit PrivateDirGuard(const std::string &dir) : m_dir(dir) {}
    ~PrivateDirGuard() { ReleaseUpgradeDir(m_dir); }
    PrivateDirGuard(const PrivateDirGuard &) = delete;
    PrivateDirGuard &operator=(const PrivateDirGuard &) = delete;

private:
    std::string m_dir;
};

// The downloaded package, read into memory, with its statement.
struct UnpackedPackage {
    PackageKind kind = PackageKind::Deb;
    std::string prefix;
    std::string package;  // the deb or rpm bytes
    std::string statementText;
    Statement statement;
};

// What an accepted package installs, read and checked before anything in
// the install tree is touched.
struct PackageContents {
    std::string version;  // the signed version
    std::vector<unsigned char> executable;
    // The executable's modules (file name, bytes): the launcher runs them as
    // its own code.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> modules;
    std::string manifest;          // doc/wexllinux.json with USR_PATH
    std::string chromiumManifest;  // empty when the statement names none
    std::vector<std::pair<std::string, std::string>> certificates;  // name, content
};

// The kind of each path the statement may name.
enum class FileRole { Executable, Module, Certificate, Manifest, Ignored, Unknown };

FileRole RoleOf(const std::string &path) {
    if (path == kExecutableFile) return FileRole::Executable;
    if (path == std::string("bin/") + WEXL_COMMAND_MODULE_FILE ||
        path == std::string("bin/") + WEXL_DIALOG_MODULE_FILE ||
        path == std::string("bin/") + WEXL_DESKTOP_MODULE_FILE)
        return FileRole::Module;
    if (path.compare(0, strlen(kCertDir), kCertDir) == 0 &&
        path.find('/', strlen(kCertDir)) == std::string::npos)
        return FileRole::Certificate;
    if (path == kFirefoxManifestFile || path == kChromiumManifestFile) return FileRole::Manifest;
    // The package's own version file is signed with the rest but never read:
    // the statement's version is the one that counts.
    if (path == kVersionFile) return FileRole::Ignored;
    return FileRole::Unknown;
}

bool Sha256Equals(const std::string &bytes, const unsigned char expected[32]) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr) != 1 ||
        length != 32)
        return false;
    return CRYPTO_memcmp(md, expected, 32) == 0;
}

// Step 1: the package out of the zip and its statement out of the package.
bool UnpackPackage(const std::string &archive, UnpackedPackage &out) {
    out.kind =
        BaseName(archive).find("deb") != std::string::npos ? PackageKind::Deb : PackageKind::Rpm;
    const bool deb = out.kind == PackageKind::Deb;
    out.prefix = deb ? kDebPrefix : kRpmPrefix;
    std::string why;
    if (!ReadZipMember(archive, deb ? kDebPackage : kRpmPackage, out.package, why)) {
        QXLOG(kModule, QXLOG_ERROR, "Unable to unpack %s: %s", archive.c_str(), why.c_str());
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "Read %s (%zu bytes) from %s", deb ? kDebPackage : kRpmPackage,
          out.package.size(), archive.c_str());
    std::map<std::string, std::string> kept;
    auto statementOnly = [](const std::string &path, uint64_t size) {
        if (path != kStatementFileName) return MemberChoice::Skip;
        return size <= kMaxStatementBytes ? MemberChoice::Keep : MemberChoice::Refuse;
    };
    if (!ReadPackageTree(out.package, out.kind, out.prefix, statementOnly, kept, why)) {
        QXLOG(kModule, QXLOG_ERROR, "Unable to unpack %s: %s", archive.c_str(), why.c_str());
        return false;
    }
    auto it = kept.find(kStatementFileName);
    if (it == kept.end()) {
        QXLOG(kModule, QXLOG_ERROR, "No signed statement (%s) in the package; upgrade refused",
              kStatementFileName);
        return false;
    }
    out.statementText = it->second;
    const unsigned char *text = reinterpret_cast<const unsigned char *>(it->second.data());
    if (!ParseStatement(text, it->second.size(), out.statement, why)) {
        QXLOG(kModule, QXLOG_ERROR, "Signed statement malformed (%s); upgrade refused",
              why.c_str());
        return false;
    }
    return true;
}

// Step 2: the statement verified with the installed signer's key, naming
// what an install needs, and no step back to an older launcher.
bool AcceptPackage(const UnpackedPackage &unpacked, const std::string &trustedCert,
                   const std::string &installedVersionFile, const QXStr &runningVersion) {
    std::string pem, why;
    if (!ReadRegularFile(trustedCert, kMaxStatementBytes, pem)) {
        QXLOG(kModule, QXLOG_ERROR,
              "Installed signer certificate %s cannot be read; upgrade refused",
              trustedCert.c_str());
        return false;
    }
    if (!VerifyStatementSignature(unpacked.statement, pem, why)) {
        QXLOG(kModule, QXLOG_ERROR, "Signed statement refused: %s; upgrade refused", why.c_str());
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "Signed statement verified: version %s, %zu files",
          unpacked.statement.version.c_str(), unpacked.statement.files.size());
    const char *required[] = {kExecutableFile, kSignerCertFile, kFirefoxManifestFile};
    for (const char *path : required) {
        if (!unpacked.statement.find(path)) {
            QXLOG(kModule, QXLOG_ERROR, "Signed statement does not name %s; upgrade refused", path);
            return false;
        }
    }
    for (const char *module :
         {WEXL_COMMAND_MODULE_FILE, WEXL_DIALOG_MODULE_FILE, WEXL_DESKTOP_MODULE_FILE}) {
        if (!unpacked.statement.find(std::string("bin/") + module)) {
            QXLOG(kModule, QXLOG_ERROR, "Signed statement does not name bin/%s; upgrade refused",
                  module);
            return false;
        }
    }
    // The installed tree's version file, else the running launcher's.
    QXStr installed;
    if (ReadVersionFile(installedVersionFile.c_str(), installed) != 0) installed = runningVersion;
    const std::string signedVersion = InstalledVersion(unpacked.statement.version);
    if (!installed.isEmpty() && qxCompareVersion(signedVersion.c_str(), installed.c_str()) < 0) {
        QXLOG(kModule, QXLOG_ERROR,
              "Package version %s is older than the installed version %s; upgrade refused",
              unpacked.statement.version.c_str(), installed.c_str());
        return false;
    }
    return true;
}

// Every file of the package, each named in the statement with its size and
// SHA-256, and every file the statement names present; false (logged)
// otherwise.
bool ReadNamedFiles(const UnpackedPackage &unpacked, std::map<std::string, std::string> &files) {
    const Statement &statement = unpacked.statement;
    std::set<std::string> seen;
    std::string mismatch;
    auto named = [&](const std::string &path, uint64_t size) {
        if (path == kStatementFileName) return MemberChoice::Skip;
        const StatementFile *f = statement.find(path);
        if (!f) {
            mismatch = path + " is not named in the signed statement";
            return MemberChoice::Refuse;
        }
        if (f->size != size) {
            mismatch = path + " does not match its signed statement (size)";
            return MemberChoice::Refuse;
        }
        if (!seen.insert(path).second) return MemberChoice::Refuse;
        // Every named file is read and checked, also those the installer
        // does not write: a package that differs from what was signed is
        // refused as a whole.
        switch (RoleOf(path)) {
            case FileRole::Certificate:
            case FileRole::Manifest:
                if (size > kMaxSmallFile) return MemberChoice::Refuse;
                return MemberChoice::Keep;
            default:
                return MemberChoice::Keep;
        }
    };
    std::string why;
    if (!ReadPackageTree(unpacked.package, unpacked.kind, unpacked.prefix, named, files, why)) {
        if (!mismatch.empty()) why = mismatch;
        QXLOG(kModule, QXLOG_ERROR,
              "Package does not match its signed statement: %s; upgrade refused", why.c_str());
        return false;
    }
    for (const StatementFile &f : statement.files) {
        if (!seen.count(f.path)) {
            QXLOG(kModule, QXLOG_ERROR,
                  "Package lacks %s that its signed statement names; upgrade refused",
                  f.path.c_str());
            return false;
        }
    }
    for (const auto &file : files) {
        if (!Sha256Equals(file.second, statement.find(file.first)->sha256)) {
            QXLOG(kModule, QXLOG_ERROR,
                  "%s does not match its signed statement (SHA-256); upgrade refused",
                  file.first.c_str());
            return false;
        }
    }
    return true;
}

// Defence in depth: the executable and the modules also carry their own
// signature by the trusted signer.
bool TakeSignedCode(std::map<std::string, std::string> &files, const std::string &trustedCert,
                    PackageContents &contents) {
    auto verified = [&](const std::string &path, std::vector<unsigned char> &out) {
        const std::string &bytes = files[path];
        const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
        if (!VerifyBufferSignature(path.c_str(), data, bytes.size(), trustedCert.c_str()))
            return false;
        out.assign(data, data + bytes.size());
        return true;
    };
    if (!verified(kExecutableFile, contents.executable)) {
        QXLOG(kModule, QXLOG_ERROR, "Unable to verify signature and hence deleted.File name = %s",
              kExecutableFile);
        return false;
    }
    for (const char *module :
         {WEXL_COMMAND_MODULE_FILE, WEXL_DIALOG_MODULE_FILE, WEXL_DESKTOP_MODULE_FILE}) {
        contents.modules.emplace_back(module, std::vector<unsigned char>());
        if (!verified(std::string("bin/") + module, contents.modules.back().second)) {
            QXLOG(kModule, QXLOG_ERROR,
                  "Unable to verify signature and hence deleted.File name = bin/%s", module);
            return false;
        }
    }
    QXLOG(kModule, QXLOG_INFO, "WEXL signature verification successful");
    return true;
}

// The certificates of cert/; the one the next upgrade will trust must be
// the same signer's.
bool TakeCertificates(std::map<std::string, std::string> &files, const std::string &trustedCert,
                      PackageContents &contents) {
    if (!CheckPackageSignerCertificate(files[kSignerCertFile], trustedCert.c_str())) {
        QXLOG(kModule, QXLOG_ERROR, "Package signer certificate refused; upgrade refused");
        return false;
    }
    for (const auto &file : files) {
        if (RoleOf(file.first) != FileRole::Certificate) continue;
        if (contents.certificates.size() >= kMaxCertificates) {
            QXLOG(kModule, QXLOG_ERROR,
                  "More than %zu certificates in the package; upgrade refused", kMaxCertificates);
            return false;
        }
        contents.certificates.push_back({file.first.substr(strlen(kCertDir)), file.second});
    }
    return true;
}

// Step 3: every file the installer writes, taken from the package only as
// the statement names it, and the executable code also by its signature.
bool ReadPackage(const UnpackedPackage &unpacked, const std::string &trustedCert,
                 PackageContents &contents) {
    std::map<std::string, std::string> files;
    if (!ReadNamedFiles(unpacked, files) || !TakeSignedCode(files, trustedCert, contents) ||
        !TakeCertificates(files, trustedCert, contents))
        return false;
    contents.manifest = files[kFirefoxManifestFile];
    if (files.count(kChromiumManifestFile))
        contents.chromiumManifest = files[kChromiumManifestFile];
    contents.version = unpacked.statement.version;
    return true;
}

// Step 4: each file replaces its old version in one rename, so an
// interrupted upgrade leaves the old launcher or the complete new one. The
// executable comes after everything it uses, and the version file after the
// executable: an upgrade cut short before the new version is recorded is
// simply run again by the next command, while a new version recorded beside
// the old executable would stop all further upgrades.
bool InstallPackage(const PackageContents &contents, const std::string &home) {
    const std::string binDir = home + "/wexllinux/bin";
    const std::string certDir = binDir + "/cert";
    const std::string hostsDir = home + "/.mozilla/native-messaging-hosts";
    const std::string homeText = JsonStringContent(home);
    const std::string manifest = ReplaceAll(contents.manifest, "USR_PATH", homeText);
    const std::string chromiumManifest =
        ReplaceAll(contents.chromiumManifest, "USR_PATH", homeText);
    const std::string version = InstalledVersionFileText(contents.version);

    QXLOG(kModule, QXLOG_INFO, "Installing %zu certificates into %s/", contents.certificates.size(),
          certDir.c_str());
    if (!MakeDirectories(certDir, 0755)) return false;
    for (const auto &c : contents.certificates)
        if (!WriteFileAtomically(certDir + "/" + c.first, c.second.data(), c.second.size(), 0644))
            return false;

    QXLOG(kModule, QXLOG_INFO, "Installing the host manifest %s/wexllinux.json", hostsDir.c_str());
    if (!MakeDirectories(hostsDir, 0755) ||
        !WriteFileAtomically(hostsDir + "/wexllinux.json", manifest.data(), manifest.size(), 0644))
        return false;
    if (!chromiumManifest.empty()) {
        // The Chromium family takes its own manifest (extension origins
        // instead of Firefox's extension ids) in each browser's folder.
        size_t count = 0;
        const BrowserHostFolder *folders = BrowserHostFolders(&count);
        for (size_t i = 0; i < count; ++i) {
            if (strcmp(folders[i].allowKey, "allowed_origins") != 0) continue;
            const std::string dir = home + "/" + folders[i].userFolder;
            QXLOG(kModule, QXLOG_INFO, "Installing the host manifest %s/%s", dir.c_str(),
                  kHostManifestFile);
            if (!MakeDirectories(dir, 0755) ||
                !WriteFileAtomically(dir + "/" + kHostManifestFile, chromiumManifest.data(),
                                     chromiumManifest.size(), 0644))
                return false;
        }
    }

    QXLOG(kModule, QXLOG_INFO, "Installing the launcher into %s/", binDir.c_str());
    if (!MakeDirectories(binDir, 0755)) return false;
    for (const auto &m : contents.modules)
        if (!WriteFileAtomically(binDir + "/" + m.first, m.second.data(), m.second.size(), 0644))
            return false;
    if (!WriteFileAtomically(binDir + "/wexllinux", contents.executable.data(),
                             contents.executable.size(), 0755))
        return false;
    QXLOG(kModule, QXLOG_INFO, "Recording version %s in %s/version.ini", contents.version.c_str(),
          binDir.c_str());
    return WriteFileAtomically(binDir + "/version.ini", version.data(), version.size(), 0644);
}

}  // namespace

bool LinuxAppLaucher::UpgradeImpl(const QXStr &commandText) {
    QXLOG(kModule, QXLOG_DEBUG, "Upgading %s", "UpgradeImpl");
    if (!SaveCmdLine(commandText)) {
        // The command carries the session cookie: only its length is logged.
        QXLOG(kModule, QXLOG_ERROR, "SaveCmdLine() failed. strCmdLine = %s",
              LogSafeMessageText(commandText.c_str()).c_str());
        return false;
    }
    if (!DownloadInstaller()) {
        QXLOG(kModule, QXLOG_ERROR, "DownloadInstaller() failed. Error code = %d", 0);
        return false;
    }
    if (!LaunchInstaller()) {
        QXLOG(kModule, QXLOG_ERROR, "LaunchInstaller() failed. Error code = %d", 0);
        return false;
    }
    return true;
}

bool LinuxAppLaucher::DownloadInstaller() {
    QXLOG(kModule, QXLOG_DEBUG, "Downloading installer %s", "DownloadInstaller");
    QXStr host, serverVersion;
    if (!cmdLine || !cmdLine->GetHost(host)) {
        QXLOG(kModule, QXLOG_ERROR, "Host is not present in the input");
        return false;
    }
    if (!cmdLine->GetServerVersion(serverVersion)) {
        QXLOG(kModule, QXLOG_ERROR, "server Version is not present in the input");
        return false;
    }
    installerPath.clear();
    struct utsname names;
    if (uname(&names) != 0) return false;
    QXLOG(kModule, QXLOG_INFO, "version  = %s", names.version);

    const char *gatewayPath;
    const char *archive;
    if (access("/etc/debian_version", F_OK) == 0) {
        QXLOG(kModule, QXLOG_INFO, "Installer file to be downloaded: deb file");
        gatewayPath = kDebGatewayPath;
        archive = kDebArchive;
    } else if (access("/etc/redhat-release", F_OK) == 0) {
        QXLOG(kModule, QXLOG_INFO, "Installer file to be downloaded: rpm file");
        gatewayPath = kRpmGatewayPath;
        archive = kRpmArchive;
    } else {
        // No package suits this system: nothing to download.
        QXLOG(kModule, QXLOG_INFO, "Unknown type");
        return false;
    }

    // A directory only this user can enter, with a name nobody can predict,
    // instead of fixed names in a shared temporary directory. Directories
    // that killed upgrades left behind go first.
    const std::string root = UpgradeTempRoot();
    int leftovers = RemoveLeftoverUpgradeDirs(root);
    if (leftovers > 0)
        QXLOG(kModule, QXLOG_INFO, "Removed %d private directories of interrupted upgrades",
              leftovers);
    const std::string dir = MakeUpgradeDir(root);
    if (dir.empty()) {
        QXLOG(kModule, QXLOG_ERROR, "Unable to create a private directory in %s: %s", root.c_str(),
              strerror(errno));
        return false;
    }
    std::string path = dir + "/" + archive;
    if (!installerPath.assign(path.c_str())) {
        QXLOG(kModule, QXLOG_ERROR, "No memory for the installer path in %s", dir.c_str());
        ReleaseUpgradeDir(dir);
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "WEXL Installer Path = %s", installerPath.c_str());
    QXLOG(kModule, QXLOG_INFO, "WEXL Installer Path = %s", gatewayPath);
    if (!HttpDownload(QXStr(gatewayPath), installerPath)) {
        QXLOG(kModule, QXLOG_ERROR, "HttpDownload failed for %s ", gatewayPath);
        ReleaseUpgradeDir(dir);
        installerPath.clear();
        return false;
    }
    return true;
}

bool LinuxAppLaucher::LaunchInstaller() {
    QXLOG(kModule, QXLOG_DEBUG, "Launching installer %s", "LaunchInstaller");
    const std::string archive = installerPath.c_str();
    const std::string dir = ParentDir(archive);
    if (archive.empty() || !IsUpgradeDirName(BaseName(dir))) {
        QXLOG(kModule, QXLOG_ERROR, "No downloaded installer package");
        return false;
    }
    PrivateDirGuard cleanup(dir);
    installerPath.clear();

    std::string home;
    if (!FindInstallHome(home)) {
        QXLOG(kModule, QXLOG_ERROR, "Home directory not found; upgrade refused");
        return false;
    }
    const std::string trusted = InstalledSignerCertificate(RunningLauncherDir());
    if (trusted.empty()) {
        QXLOG(kModule, QXLOG_ERROR,
              "No installed signer certificate (cert/domain.crt); upgrade refused");
        return false;
    }
    UnpackedPackage unpacked;
    if (!UnpackPackage(archive, unpacked)) return false;
    QXStr runningVersion;
    GetClientVersion(runningVersion);
    if (!AcceptPackage(unpacked, trusted, home + "/wexllinux/bin/version.ini", runningVersion))
        return false;
    PackageContents contents;
    if (!ReadPackage(unpacked, trusted, contents)) return false;
    if (!InstallPackage(contents, home)) {
        QXLOG(kModule, QXLOG_ERROR, "Unable to install the new launcher into %s: %s", home.c_str(),
              strerror(errno));
        return false;
    }
    return true;
}
