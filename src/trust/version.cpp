// The installed launcher's version (version.ini beside the launcher), the
// comparison with the gateway's version, the upgrade decision and the
// launch-token check.
#include "trust/version.h"

#include "launcher/linuxapplauncher.h"
#include "launcher/cmdline.h"
#include "support/fdio.h"
#include "support/log.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

const char kCompareModule[] = "qxCompareVersion()";
const char kAppModule[] = "Wexl::AppLauncher";
const char kLinuxModule[] = "Wexl::LinuxAppLaucher";
// A version file is one short line; anything far larger is not one.
const size_t kMaxVersionFileBytes = 64 * 1024;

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
    // Component by component; a text that has ended counts as 0 from there
    // on, so 9.1 equals 9.1.0 and 9.1.4.1 is newer than 9.1.4.
    while (*c || *s) {
        QXLOG(kCompareModule, QXLOG_INFO, "ClientVersion: \"%s\" ServerVersion: \"%s\"", c, s);
        // A character that is neither a digit nor a separator would never be
        // passed: the texts do not line up.
        if ((*c && !IsDigit(*c) && !IsSeparator(*c)) || (*s && !IsDigit(*s) && !IsSeparator(*s))) {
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
    }
    QXLOG(kCompareModule, QXLOG_INFO, "Versions are identical");
    return 0;
}

int ReadVersionFile(const char *path, QXStr &out) {
    out.clear();
    // A regular file of bounded size only: a FIFO or device in its place
    // must not stop the launcher.
    std::string text;
    if (!path || !ReadRegularFile(path, kMaxVersionFileBytes, text)) return 1;
    size_t lineEnd = text.find('\n');
    if (text.empty()) return 1;
    std::string line = text.substr(0, lineEnd == std::string::npos ? text.size() : lineEnd);
    // The first line, cut at a NUL or carriage return as a C line read would.
    line = line.substr(0, line.find_first_of(std::string("\r\0", 2)));
    if (line.size() > 1023) line.resize(1023);
    size_t eq = line.find('=');
    if (eq == std::string::npos) return 2;
    static const char kKey[] = "WEXL version";
    // A value that cannot be held counts as an unreadable file.
    if (line.compare(0, eq, kKey) == 0 && eq == sizeof kKey - 1 &&
        !out.assign(line.c_str() + eq + 1))
        return 1;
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
