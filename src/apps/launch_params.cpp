// The launcher's side of the launch page exchange: configure the gateway
// client from the command, let it fetch and parse the page, then add the
// parameters the launcher itself supplies.
#include "launcher/applauncher.h"

#include "launcher/cmdline.h"
#include "support/log.h"
#include "launcher/gateway_values.h"

#include <stdlib.h>
#include <string.h>

namespace {

const char kModule[] = "Wexl::AppLauncher";

// Stores a heap copy of `value` under `name`, freeing a replaced value.
void SetParam(QXHash *table, const char *name, const char *value) {
    // The table owns its values as heap copies. The value replaced by set is freed. If strdup
    // fails, the table is left as it was and no error is reported.
    if (!table) return;
    char *copy = strdup(value ? value : "");
    if (copy) free(table->set(name, copy));
}

// Frees the stored copy before removing the entry. An absent name does nothing.
void RemoveParam(QXHash *table, const char *name) {
    if (!table) return;
    QXHash::Entry *e = table->findEntry(name);
    if (!e) return;
    free(e->value);
    table->remove(name);
}

}  // namespace

// Tries the exact name first, then its upper-case form. For example, "codebase" also finds
// "CODEBASE", but a lower-case spelling is never tried.
const char *AppLauncher::FindAppletParam(QXHash *table, const char *name) {
    if (!table || !name) return nullptr;
    const char *value = static_cast<const char *>(table->get(name));
    if (value) return value;
    QXStr upper(name);
    upper.toUpper();
    return static_cast<const char *>(table->get(upper.c_str()));
}

namespace {

// Points the gateway client at the command's gateway with its cookies and
// the certificate digest the browser saw.
void ConfigureClientForCommand(AppLauncher &l, bool withLocale) {
    // Needs a non-null cmdLine, which both callers check first. The gateway certificate is matched
    // by the MD5 digest the browser reported, in thumbprint mode.
    CmdLine *cmd = l.cmdLine;
    QXStr host, digest, tokens, userAgent, locale;
    cmd->GetHost(host);
    cmd->GetSrvCertMd5(digest);
    cmd->GetServerTokens(tokens);
    cmd->GetUserAgent(userAgent);
    PointClientAtGateway(l, host, userAgent, tokens.c_str(), QXCLIENT_CERT_THUMBPRINT, digest,
                         kModule);
    if (withLocale) {
        cmd->GetLocale(locale);
        l.setLocale(locale.c_str());
    }
}

}  // namespace

// The page is fetched and parsed into the client's store. The launcher adds its own parameters
// next, and finally takes the launcher archive's digest from the "QuorvelJavaLauncher" parameter
// into launcherDigest.
int AppLauncher::queryJavaAppLaunchParams(QXHash **table) {
    if (!cmdLine || !table) return QXCLIENT_E_PARAMETER;
    QXStr host, launchUrl, appId;
    cmdLine->GetHost(host);
    cmdLine->GetLaunchParamsURL(launchUrl);
    cmdLine->GetAppId(appId);
    ConfigureClientForCommand(*this, false);
    int rc = queryJavaAppletParams(appId, launchUrl, host, table);
    if (rc != 0) {
        QXLOG(kModule, QXLOG_ERROR,
              "queryJavaAppLaunchParams failed to parse redirected server applet page parameters.");
        return rc;
    }
    QXLOG(kModule, QXLOG_INFO,
          "queryJavaAppLaunchParams parsed redirected server applet page parameters.");
    // Memory failure while adding parameters is reported as out-of-memory, not as a missing
    // applet.
    if (!AddAdditionalZorvatelAppletParams(*table)) return QXCLIENT_E_OUTOFMEMORY;
    const char *digest = FindAppletParam(*table, "QuorvelJavaLauncher");
    if (!digest) {
        QXLOG(kModule, QXLOG_ERROR,
              "queryJavaAppLaunchParams failed to get Java Launcher SHA 256 param %s.",
              "QuorvelJavaLauncher");
        return QXCLIENT_NO_APPLET;
    }
    return launcherDigest.assign(digest) ? 0 : QXCLIENT_E_OUTOFMEMORY;
}

bool AppLauncher::queryAppLaunchParams(QXStr &out) {
    if (!cmdLine) return false;
    QXStr host, launchUrl, appId, locale;
    cmdLine->GetHost(host);
    cmdLine->GetLaunchParamsURL(launchUrl);
    cmdLine->GetAppId(appId);
    cmdLine->GetLocale(locale);
    QXLOG(kModule, QXLOG_PARA, "strLocale = %s ", locale.c_str());
    // Passing true gives the client the command's locale, which replaces any "locale" parameter
    // found on the page.
    ConfigureClientForCommand(*this, true);
    QXHash *table = nullptr;
    // On failure, table stays null and nothing is formatted.
    if (queryAppParams(appId, launchUrl, host, &table) != 0) {
        QXLOG(kModule, QXLOG_ERROR, "queryAppLaunchParams failed");
        return false;
    }
    AddBrowserParams(table);
    return FormatParamTable(table, out);
}

// User agent and browser type are always overwritten, and the proxy only when one is known.
// Archive, umbhost, cert-md5 and wexl-cookie are filled only when the page left them out.
// zorvatel-qxid is always replaced with "QXID=" followed by the session value.
bool AppLauncher::AddAdditionalZorvatelAppletParams(QXHash *table) {
    if (!table || !cmdLine) return true;
    QXStr userAgent, browser, host, digest;
    cmdLine->GetUserAgent(userAgent);
    cmdLine->GetBrowser(browser);
    cmdLine->GetHost(host);
    cmdLine->GetSrvCertMd5(digest);

    SetParam(table, "zorvatel-useragent", userAgent.c_str());
    SetParam(table, "BrowserType", browser.c_str());
    if (!browserProxy.isEmpty()) SetParam(table, "BrowserProxy", browserProxy.c_str());
    if (!FindAppletParam(table, "zorvatel-archive"))
        SetParam(table, "zorvatel-archive", appletArchive.c_str());
    if (!FindAppletParam(table, "zorvatel-umbhost"))
        SetParam(table, "zorvatel-umbhost", host.c_str());
    if (FindAppletParam(table, "zorvatel-qxid")) RemoveParam(table, "zorvatel-qxid");
    QXStr qxid("QXID=");
    if (!qxid.append(qxidValue)) return false;
    SetParam(table, "zorvatel-qxid", qxid.c_str());
    if (!FindAppletParam(table, "zorvatel-cert-md5"))
        SetParam(table, "zorvatel-cert-md5", digest.c_str());
    if (!FindAppletParam(table, "zorvatel-wexl-cookie"))
        SetParam(table, "zorvatel-wexl-cookie", pageCookies.c_str());

    const char *found = FindAppletParam(table, "codebase");
    // A page without a codebase is logged but still counts as success.
    if (!found) {
        QXLOG(kModule, QXLOG_ERROR,
              "AddAdditionalZorvatelAppletParams failed to find codebase in parameters.");
        return true;
    }
    QXStr codebase(found);
    // A codebase without ",QXID=" is rebuilt. For "/apps/x,+/", cut is 7, which keeps "/apps/x,"
    // and gives "/apps/x,QXID=abc+/". Without ",+" the rebuilt text starts empty, giving
    // "QXID=abc+/". The result is stored under both spellings.
    if (codebase.find(",QXID=") < 0) {
        QXStr refill;
        int cut = codebase.find(",+");
        if (cut >= 0) codebase.substr(0, cut + 1, refill);
        if (!refill.append("QXID=") || !refill.append(qxidValue) || !refill.append("+/"))
            return false;
        SetParam(table, "CODEBASE", refill.c_str());
        RemoveParam(table, "codebase");
        SetParam(table, "codebase", refill.c_str());
        if (!codebase.assign(refill)) return false;
        QXLOG(kModule, QXLOG_INFO, "Codebase parameter re-filled");
    }
    if (!FindAppletParam(table, "zorvatel-code-base")) {
        QXStr full("https://");
        if (!full.append(host) || (codebase.charAt(0) != '/' && !full.appendChar('/')) ||
            !full.append(codebase))
            return false;
        SetParam(table, "zorvatel-code-base", full.c_str());
    }
    return true;
}

// Sets UserAgent and BrowserType, and BrowserProxy only when one is known. "BrowserExt" is set
// only in extension mode and is otherwise left absent.
void AppLauncher::AddBrowserParams(QXHash *table) {
    if (!table || !cmdLine) return;
    QXStr userAgent, browser;
    cmdLine->GetUserAgent(userAgent);
    cmdLine->GetBrowser(browser);
    SetParam(table, "UserAgent", userAgent.c_str());
    SetParam(table, "BrowserType", browser.c_str());
    if (!browserProxy.isEmpty()) SetParam(table, "BrowserProxy", browserProxy.c_str());
    if (bFromExtension) {
        QXLOG(kModule, QXLOG_INFO, "YOSK launched with browser extension mode enable");
        SetParam(table, "BrowserExt", "true");
    } else {
        QXLOG(kModule, QXLOG_INFO, "YOSK launched with browser extension mode disable");
    }
}
