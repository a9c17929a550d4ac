// The installed launcher's version (version.ini beside the launcher), the
// comparison with the gateway's version, the upgrade decision and the
// launch-token check.
#include "trust/version.h"

#include "launcher/linuxapplauncher.h"
#include "launcher/cmdline.h"
#include "support/log.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

const char kCompareModule[] = "qxCompareVersion()";
const char kAppModule[] = "Wexl::AppLauncher";
const char kLinuxModule[] = "Wexl::LinuxAppLaucher";

bool IsSeparator(char c) {
    return c == ' ' || c == ',' || c == '.';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

uint64_t ReadNumber(const char *&p) {
    uint64_t n = 0;
    while (IsDigit(*p)) n = n * 10 + (uint64_t)(*p++ - '0');
    return n;
}

}  // namespace

int qxCompareVersion(const char *client, const char *server) {
    if (!client) client = "";
    if (!server) server = "";
    QXLOG(kCompareModule, QXLOG_INFO, "ClientVersion: \"%s\" ServerVersion: \"%s\"", client,
          server);
    if (!*client) {
        QXLOG(kCompareModule, QXLOG_INFO, "ClientVersion is empty, need upgrade");
        return -1;
    }
    if (!*server) {
        QXLOG(kCompareModule, QXLOG_INFO, "ServerVersion is empty, no upgrade");
        return 1;
    }
    const char *c = client;
    const char *s = server;
    while (*c && *s) {
        QXLOG(kCompareModule, QXLOG_INFO, "ClientVersion: \"%s\" ServerVersion: \"%s\"", c, s);
        // Neither text can advance: stop instead of reading 0 against 0 forever.
        if (!IsDigit(*c) && !IsSeparator(*c) && !IsDigit(*s) && !IsSeparator(*s)) {
            QXLOG(kCompareModule, QXLOG_INFO,
                  "ERROR: unexpected characters in versions, return -1");
            return -1;
        }
        uint64_t cn = ReadNumber(c);
        uint64_t sn = ReadNumber(s);
        QXLOG(kCompareModule, QXLOG_INFO, "Client: %llu Server: %llu", (unsigned long long)cn,
              (unsigned long long)sn);
        if (cn > sn) {
            QXLOG(kCompareModule, QXLOG_INFO, "ClientVersion is greater, return 1");
            return 1;
        }
        if (cn < sn) {
            QXLOG(kCompareModule, QXLOG_INFO, "ClientVersion is smaller, return -1");
            return -1;
        }
        while (IsSeparator(*c)) ++c;
        while (IsSeparator(*s)) ++s;
        if ((*c == '\0') != (*s == '\0')) {
            QXLOG(kCompareModule, QXLOG_INFO, "ERROR: Client/Server version mismatch, return -1");
            return -1;
        }
    }
    QXLOG(kCompareModule, QXLOG_INFO, "Versions are identical");
    return 0;
}

int ReadVersionFile(const char *path, QXStr &out) {
    out.clear();
    FILE *f = fopen(path, "re");
    if (!f) return 1;
    char line[1024];
    bool haveLine = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!haveLine) return 1;
    line[strcspn(line, "\r\n")] = '\0';
    const char *eq = strchr(line, '=');
    if (!eq) return 2;
    static const char kKey[] = "WEXL version";
    if ((size_t)(eq - line) == sizeof kKey - 1 && memcmp(line, kKey, sizeof kKey - 1) == 0)
        out.assign(eq + 1);
    out.trim();
    return out.isEmpty() ? 3 : 0;
}

bool LinuxAppLaucher::GetClientVersion(QXStr &out) {
    switch (ReadVersionFile("version.ini", out)) {
        case 0:
            QXLOG(kLinuxModule, QXLOG_INFO, "Client Version = %s", out.c_str());
            return true;
        case 2:
            QXLOG(kLinuxModule, QXLOG_ERROR, "Version file format wrong");
            return false;
        case 3:
            QXLOG(kLinuxModule, QXLOG_ERROR, "version is empty");
            return false;
        default:
            return false;
    }
}

bool AppLauncher::NeedUpgrade() {
    QXLOG(kAppModule, QXLOG_PARA, "Check the need for upgrade %s", "NeedUpgrade");
    QXStr server;
    if (cmdLine) cmdLine->GetServerVersion(server);
    QXStr client;
    if (!GetClientVersion(client)) {
        QXLOG(kAppModule, QXLOG_ERROR,
              "Version file not found or corrupted.So upgrade to fix this this issue.Server "
              "version = %s",
              server.c_str());
        return true;
    }
    if (qxCompareVersion(client.c_str(), server.c_str()) < 0) {
        QXLOG(kAppModule, QXLOG_ERROR, "Upgrade needed. client version = %s, server version = %s",
              client.c_str(), server.c_str());
        return true;
    }
    QXLOG(kAppModule, QXLOG_ERROR, "Upgrade not needed. client version = %s, server version = %s",
          client.c_str(), server.c_str());
    return false;
}

bool AppLauncher::IsAppLaunchTokenExpired() {
    QXLOG(kAppModule, QXLOG_PARA, "Checking validity of token %s", "IsAppLaunchTokenExpired");
    if (!cmdLine || (!cmdLine->IsStart() && !cmdLine->IsUninstall())) return true;
    if (!CheckLaunchTokenTime()) {
        QXLOG(kAppModule, QXLOG_ERROR, "Too late to proceeed");
        return false;
    }
    return true;
}

bool LinuxAppLaucher::CheckLaunchTokenTime() {
    return true;
}
