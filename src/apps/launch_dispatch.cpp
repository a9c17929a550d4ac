// The last stage of a command: the action dispatch, the four actions, the
// parameter blocks handed to native clients, and which applications the Java
// launcher hosts.
#include "launcher/applauncher.h"

#include "apps/java_runtime.h"
#include "launcher/cmdline.h"
#include "launcher/dialogs.h"
#include "support/log.h"

#include <strings.h>

namespace {
const char kModule[] = "Wexl::AppLauncher";
}

// Checks the four action tests in a fixed order, and the first one that matches runs. With no
// command line, or with an action none of them know, it shows the incorrect-data box and logs the
// action text, which is empty when there is no command line, and answers false.
bool AppLauncher::LaunchApp() {
    QXLOG(kModule, QXLOG_PARA, "Launching app %s", "LaunchApp");
    if (cmdLine) {
        if (cmdLine->IsStart()) return StartApp();
        if (cmdLine->IsStop()) return StopApp();
        if (cmdLine->IsUninstall()) return UnInstallApp();
        if (cmdLine->IsSetCookie()) return SetTivCookieApp();
    }
    QXStr action;
    if (cmdLine) cmdLine->GetAppAction(action);
    ShowErrorBox(kMsgIncorrectData, kErrorBoxStyleError);
    QXLOG(kModule, QXLOG_PANIC, "Unexpected action. Action: %s", action.c_str());
    return false;
}

// The application id is compared without regard to case. "JGPM" and "FENN" are always Java
// applications. "logsend" counts only when the user agent contains "Macintosh". Any other id, or a
// missing command line, answers false.
bool AppLauncher::IsJavaApp() {
    if (!cmdLine) return false;
    QXStr appId;
    cmdLine->GetAppId(appId);
    if (strcasecmp(appId.c_str(), "JGPM") == 0 || strcasecmp(appId.c_str(), "FENN") == 0)
        return true;
    if (strcasecmp(appId.c_str(), "logsend") == 0) {
        QXStr userAgent;
        cmdLine->GetUserAgent(userAgent);
        return userAgent.find("Macintosh") >= 0;
    }
    return false;
}

bool AppLauncher::StartApp() {
    QXLOG(kModule, QXLOG_PARA, "Starting app %s", "StartApp");
    // A non-Java application needs no launch page here, so the start counts as done.
    if (!IsJavaApp()) return true;
    QXHash *table = nullptr;
    int rc = queryJavaAppLaunchParams(&table);
    // QXCLIENT_NO_APPLET covers an unparsable page, too many archive entries or a missing launcher
    // digest, and gets the launch-failed box. Any other nonzero code gets the contact-failed box.
    if (rc == QXCLIENT_NO_APPLET) {
        QXLOG(kModule, QXLOG_ERROR, "Failed to parse parameters to invoke Quorvel Java Launcher.");
        ShowErrorBox(kMsgAppletLaunchFailed, kErrorBoxStyleError);
        return false;
    }
    if (rc != 0) {
        QXLOG(kModule, QXLOG_ERROR, "Failed to get parameters to invoke Quorvel Java Launcher.");
        ShowErrorBox(kMsgContactFailed, kErrorBoxStyleError);
        return false;
    }
    // The class path follows from the page alone: the Java VM is made while
    // the archives download, and goes on only once they are here.
    QXStr dir;
    GetWorkingDir(dir);
    QXLOG(kModule, QXLOG_PARA, "Installation Path = %s", dir.c_str());
    if (!ConstructAppletsPaths(dir)) {
        QXLOG(kModule, QXLOG_ERROR, "No memory for the class path");
        ShowErrorBox(kMsgAppletLaunchFailed, kErrorBoxStyleError);
        return false;
    }
    // The Java thread starts before any download, and the archives are requested ahead. If the
    // launcher archive fails, the thread is abandoned before returning, and LauncherArchiveReady
    // is signalled only after that archive has arrived.
    BeginJavaThread(*this);
    RequestArchivesAhead();
    if (!DownloadQuorvelJavaLauncher()) {
        AbandonJavaThread();
        QXLOG(kModule, QXLOG_ERROR, "Failed to download QuorvelJavaLauncher. Exiting.");
        ShowErrorBox(kMsgAppletLaunchFailed, kErrorBoxStyleError);
        return false;
    }
    LauncherArchiveReady();
    // A failed applet download is only logged. The launch still goes on.
    if (!DownloadApplets())
        QXLOG(kModule, QXLOG_ERROR, "Failed to download one or more applets from server.");
    return LaunchQuorvelApplet(table);
}

bool AppLauncher::StopApp() {
    QXLOG(kModule, QXLOG_PARA, "Stoping app %s", "StopApp");
    QXStr serverBlock, hostBlock;
    // The answer is true only when both blocks could be built. The `&&` skips the host block once
    // the server block fails.
    return FormatServerBlock(serverBlock, false) && FormatHostBlock(hostBlock);
}

bool AppLauncher::UnInstallApp() {
    QXLOG(kModule, QXLOG_PARA, "Uninstall app %s", "UnInstallApp");
    QXStr block;
    if (queryAppLaunchParams(block)) return true;
    QXLOG(kModule, QXLOG_ERROR, "Failed to get params for UnInstall");
    ShowErrorBox(kMsgContactFailed, kErrorBoxStyleError);
    return false;
}

bool AppLauncher::SetTivCookieApp() {
    QXStr block;
    return FormatServerBlock(block, true);
}

bool AppLauncher::FormatHostBlock(QXStr &out) {
    QXStr host;
    if (cmdLine) cmdLine->GetHost(host);
    if (out.assign("Url=https://") && out.append(host) && out.append("\nHost=") &&
        out.append(host) && out.append("\n\n"))
        return true;
    out.clear();
    return false;
}

bool AppLauncher::FormatServerBlock(QXStr &out, bool withCookies) {
    QXStr host;
    if (cmdLine) cmdLine->GetHost(host);
    bool held = out.assign("Url=https://") && out.append(host) && out.append("\n") &&
                out.append("Host=") && out.append(host) && out.append("\n");
    if (held && withCookies) {
        QXStr tokens;
        if (cmdLine) cmdLine->GetServerTokens(tokens);
        held = out.append("Cookies=") && out.append(tokens) && out.append("\n");
    }
    if (held && out.append("\n")) return true;
    out.clear();
    return false;
}

// Writes one "key=value" line per entry in the table's iteration order, with a null value written
// as empty, and then a blank line. A null table yields just "\n". The first failed append stops
// the loop and clears out.
bool AppLauncher::FormatParamTable(QXHash *table, QXStr &out) {
    out.clear();
    bool held = true;
    if (table) {
        for (QXHash::Entry *e = table->first(); held && e; e = table->next(e)) {
            const char *value = static_cast<const char *>(QXHash::entryValue(e));
            held = out.append(QXHash::entryKey(e)) && out.appendChar('=') &&
                   out.append(value ? value : "") && out.appendChar('\n');
        }
    }
    if (held && out.appendChar('\n')) return true;
    out.clear();
    return false;
}
