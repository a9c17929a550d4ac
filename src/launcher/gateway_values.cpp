// Presence check of the command values that a gateway connection needs, and
// the launcher's proxy setting.
#include "launcher/gateway_values.h"

#include "gwclient/proxy_config.h"
#include "launcher/applauncher.h"
#include "launcher/desktop.h"
#include "launcher/cmdline.h"
#include "support/log.h"

bool ReadGatewayValues(CmdLine *cmd, QXStr &host, QXStr &digest, QXStr &userAgent) {
    static const char kModule[] = "Wexl::LinuxAppLaucher";
    QXStr tokens, action, launchUrl, appId;
    struct Step {
        bool present;
        const char *missing;
    };
    if (!cmd) return false;
    // Each value only has to be there; the session cookie is not looked at.
    const Step steps[] = {
        {cmd->GetHost(host), "Host is not present in the input"},
        {cmd->GetSrvCertMd5(digest), "MD5 is not present in the input"},
        {cmd->GetServerTokens(tokens), "token is not present in the input"},
        {cmd->GetAppAction(action), "Appaction is not present in the input"},
        {cmd->GetLaunchParamsURL(launchUrl), "launchparamsurl is not present in the input"},
        {cmd->GetAppId(appId), "appId is not present in the input"},
        {cmd->GetUserAgent(userAgent), "useragent is not present in the input"},
    };
    for (const Step &s : steps) {
        if (!s.present) {
            QXLOG(kModule, QXLOG_ERROR, "%s", s.missing);
            return false;
        }
    }
    return true;
}

void PointClientAtGateway(AppLauncher &launcher, const QXStr &host, const QXStr &userAgent,
                          const char *cookieText, int certificateMode, const QXStr &digest,
                          const char *module) {
    QXStr url("https://");
    // A URL that cannot be held is no URL: the connection that follows fails.
    if (!url.append(host)) url.clear();
    launcher.setURL(url.c_str());
    launcher.setUserAgent(userAgent.c_str());
    launcher.setCookieText(cookieText);
    launcher.setCertificateMode(certificateMode);
    launcher.setServerCertificateDigest(digest.c_str());
    if (launcher.proxyServerName.isEmpty()) {
        // Where the browser's environment (else the desktop's settings)
        // sends https traffic, the gateway connection goes too.
        RouteClientToGateway(launcher, module, &DesktopProxyFor);
        return;
    }
    QXLOG(module, QXLOG_ERROR, "Using proxy. Proxy server = %s, proxy port = %d",
          launcher.proxyServerName.c_str(), launcher.proxyServerPort);
    launcher.setProxy(launcher.proxyServerName.c_str(), launcher.proxyServerPort, "", "");
}
