// The archives a Java-hosted application needs on disk: the Java launcher
// archive (checked against the digest the launch page announced) and the
// applet archives of the APPLET tag, plus the JVM class path that lists them.
#include "launcher/applauncher.h"

#include "support/log.h"
#include "support/paths.h"

#include <string.h>

namespace {

const char kModule[] = "Wexl::AppLauncher";
const char kLauncherArchive[] = "QuorvelJavaLauncher.jar";
const char kLauncherArchivePath[] = "/zarn-cached/wexl/QuorvelJavaLauncher.jar";

// Calls `fn` with every comma-separated entry of the archive attribute, as
// it stands; an empty attribute is one empty entry.
template <typename Fn>
void ForEachArchiveEntry(const QXStr &archive, Fn fn) {
    QXStr entry;
    int from = 0;
    for (;;) {
        int comma = archive.findChar(',', from);
        int end = comma >= 0 ? comma : archive.length();
        archive.substr(from, end - from, entry);
        fn(entry);
        if (comma < 0) break;
        from = comma + 1;
    }
}

// True when a path piece taken from the launch page may not name a file
// below the applets directory: ".." as a whole component would climb out of
// it, and a control character (CR and LF among them) would reach the request
// line and put line breaks into file names.
bool RefusedPiece(const QXStr &piece) {
    for (const unsigned char *c = (const unsigned char *)piece.c_str(); *c; ++c)
        if (*c < 0x20 || *c == 0x7f) return true;
    return HasParentComponent(piece.c_str());
}

}  // namespace

bool AppLauncher::DownloadQuorvelJavaLauncher() {
    QXStr file;
    GetWorkingDir(file);
    if (!file.append(kLauncherArchive)) {
        QXLOG(kModule, QXLOG_ERROR,
              "DownloadQuorvelJavaLauncher() failed to download java launcher.");
        return false;
    }
    bool verify = true;
    bool ok = DownloadFile(QXStr(kLauncherArchivePath), file, verify, &launcherDigest);
    if (!verify)
        QXLOG(kModule, QXLOG_ERROR,
              "DownloadQuorvelJavaLauncher() failed to verify  SHA-256 checksum.");
    else if (!ok)
        QXLOG(kModule, QXLOG_ERROR,
              "DownloadQuorvelJavaLauncher() failed to download java launcher.");
    return ok;
}

bool AppLauncher::NameAppletArchive(const QXStr &entry, QXStr &url, QXStr &file) {
    return GetWorkingDir(file) && file.append("applets") && file.append(codebasePath) &&
           file.append(entry) && url.assign(codebaseUrl) && url.append(entry);
}

bool AppLauncher::DownloadApplets() {
    QXLOG(kModule, QXLOG_PARA, "Downloading applets  %s", "DownloadApplets");
    bool result = true;
    bool refusedBase = RefusedPiece(codebasePath) || RefusedPiece(codebaseUrl);
    ForEachArchiveEntry(appletArchive, [&](const QXStr &entry) {
        if (refusedBase || RefusedPiece(entry)) {
            // Neither fetched nor handed to the Java side.
            QXLOG(kModule, QXLOG_ERROR, "DownloadApplets()  refused archive entry of %d bytes",
                  entry.length());
            result = false;
            return;
        }
        QXStr url, file;
        bool named = NameAppletArchive(entry, url, file);
        bool verify = false;
        bool ok = named && DownloadFile(url, file, verify, nullptr);
        if (ok) {
            QXLOG(kModule, QXLOG_INFO, "DownloadApplets()  downloaded file %s", file.c_str());
        } else {
            QXLOG(kModule, QXLOG_ERROR, "DownloadApplets()  failed to download file %s",
                  file.c_str());
            result = false;
        }
        if (!entry.equals("dummyDMZ.jar")) appletFiles.pushBack(new QXStr(file));
    });
    return result;
}

void AppLauncher::RequestArchivesAhead() {
    if (!PrepareDownloadsAhead()) return;
    QXStr launcherFile;
    if (GetWorkingDir(launcherFile) && launcherFile.append(kLauncherArchive))
        RequestDownloadAhead(QXStr(kLauncherArchivePath), launcherFile, true, &launcherDigest);
    bool refusedBase = RefusedPiece(codebasePath) || RefusedPiece(codebaseUrl);
    ForEachArchiveEntry(appletArchive, [&](const QXStr &entry) {
        QXStr url, file;
        if (!refusedBase && !RefusedPiece(entry) && NameAppletArchive(entry, url, file))
            RequestDownloadAhead(url, file, false, nullptr);
    });
}

bool AppLauncher::ConstructAppletsPaths(const QXStr &workingDir) {
    QXStr base(workingDir);
    if (!classPath.assign("-Djava.class.path=") || !classPath.append(workingDir) ||
        !classPath.append(kLauncherArchive) || !classPath.append(":") || !base.append("applets") ||
        !base.append(codebasePath))
        return false;
    bool refusedBase = RefusedPiece(codebasePath) || RefusedPiece(codebaseUrl);
    bool complete = true;
    ForEachArchiveEntry(appletArchive, [&](const QXStr &entry) {
        if (!refusedBase && !RefusedPiece(entry) && !AppendClassPathEntry(base, entry))
            complete = false;
    });
    if (!complete) return false;
    QXLOG(kModule, QXLOG_INFO, "ConstructAppletsPaths constructed path  %s", classPath.c_str());
    return true;
}

bool AppLauncher::AppendClassPathEntry(const QXStr &appletsDir, const QXStr &entry) {
    // The JVM splits its class path at ':'; a page's entry holding one would
    // put files of its choosing from this machine on the class path.
    if (appletsDir.findChar(':', 0) >= 0 || entry.findChar(':', 0) >= 0) {
        QXLOG(kModule, QXLOG_ERROR, "ConstructAppletsPaths refused class path entry %s%s",
              appletsDir.c_str(), entry.c_str());
        return true;
    }
    // Out of memory: false, the class path is incomplete.
    return classPath.append(appletsDir) &&
           classPath.append(entry.charAt(0) == '/' ? entry.c_str() + 1 : entry.c_str()) &&
           classPath.append(":");
}

bool AppLauncher::ConstructAppletSignatureVerificationList() {
    if (!InitializeAppletPaths(appletFiles.count())) {
        QXLOG(kModule, QXLOG_ERROR,
              "ConstructAppletSignatureVerificationList InitializeAppletPaths() failed.");
        return false;
    }
    for (QXList::Node *n = appletFiles.head(); n; n = QXList::nodeNext(n)) {
        const QXStr *path = static_cast<const QXStr *>(QXList::nodeData(n));
        if (!path || !AddDownloadedAppletPath(*path)) {
            QXLOG(kModule, QXLOG_ERROR,
                  "ConstructAppletSignatureVerificationList  Failed to add downloaded applet to "
                  "signature verification list.");
            return false;
        }
    }
    return true;
}
