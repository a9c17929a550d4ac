// The command's key/value store and its key and application tables.
#include "launcher/cmdline.h"

#include "support/log.h"
#include "support/redact.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

const char *const kModule = "Wexl::CmdParser";

struct KeyRow {
    int id;
    const char *name;
};

// The constructor copies these rows into keyNames, and both FindKeyId and KeyName read that map. A
// key missing from this table is never selected by AddToken, so its value tokens are dropped as
// "Unknown key".
const KeyRow kKeys[] = {
    {kKeyAppId, "AppId"},
    {kKeyAppAction, "AppAction"},
    {kKeyLaunchParamsURL, "LaunchParamsURL"},
    {kKeyServerTokens, "ServerTokens"},
    {kKeyHost, "Host"},
    {kKeySrvCertMd5, "SrvCertMd5"},
    {kKeyUserAgent, "UserAgent"},
    {kKeyLocale, "Locale"},
    {kKeyServerVersion, "ServerVersion"},
    {kKeyTimeStamp, "TimeStamp"},
    {kKeyWEXLSwitchTrue, "WEXLSwitchTrue"},
};

// The constructor copies this id-to-display-name table into appTable. GetAppDisplayName
// lower-cases the id before the lookup, so an id written with capitals here would never be found.
const char *const kApps[][2] = {
    {"tiv", "Tiv Inspector"},
    {"lomac", "Lomac Link Client"},
    {"lojar", "Quorvel"},
    {"brx", "Quorvel Bramble Services Client"},
    {"trx", "Quorvel Console Services Client"},
    {"quorvel", "Quorvel"},
    {"nlk", "Nolk Tunnel"},
    {"gpm", "Gate Port Manager"},
    {"bramblevdi", "Bramble Desk"},
    {"hollowvdi", "Hollow Desk"},
    {"logsend", "Log Send"},
    {"jgpm", "JGPM"},
    {"fenn", "FENN"},
    {"autotrx", "Console Services"},
};

// A key token that names the cookie key in any letter case or with stray
// blanks: the pieces after it are treated as secret.
bool NamesServerTokens(const char *token) {
    // Trimmed and compared ignoring case. For example, " servertokens " matches, but
    // "ServerTokensX" does not.
    QXStr t(token);
    t.trim();
    return strcasecmp(t.c_str(), "ServerTokens") == 0;
}

}  // namespace

// currentKeyId starts at kKeyNone, so a value token that arrives before any key token is ignored.
CmdLine::CmdLine() : currentKeyId(kKeyNone), inTokenValue(false) {
    for (const KeyRow &k : kKeys) keyNames.emplace(k.id, QXStr(k.name));
    for (const auto &a : kApps) appTable.emplace(a[0], a[1]);
}

CmdLine::~CmdLine() {}

int CmdLine::FindKeyId(const char *name) const {
    if (!name) return kKeyNone;
    int n = (int)strlen(name);
    for (const auto &k : keyNames)
        if (k.second.compare(name, n) == 0) return k.first;
    return kKeyNone;
}

const char *CmdLine::KeyName(int id) const {
    auto it = keyNames.find(id);
    return it == keyNames.end() ? nullptr : it->second.c_str();
}

void CmdLine::AddToken(const char *token, bool isKey) {
    if (!token) {
        QXLOG(kModule, QXLOG_ERROR, "Invalid parameter");
        return;
    }
    if (isKey) {
        int id = FindKeyId(token);
        // A known key ends a secret run before the log line. Its name is therefore logged in clear
        // and is never handed to RememberCookieValues.
        if (id != kKeyNone) inTokenValue = false;
        // While a secret run lasts, an unknown key-position token is treated as a piece of the
        // cookie: it is remembered and logged as "xxxx".
        if (inTokenValue) RememberCookieValues(token);  // a piece of the cookie text
        QXLOG(kModule, QXLOG_INFO, "Key = %s", inTokenValue ? "xxxx" : token);
        if (id != kKeyNone) {
            currentKeyId = id;
            // A key seen without a following value still makes GetValue answer true, with an empty
            // value.
            values[id] = QXStr("");
        } else if (NamesServerTokens(token)) {
            inTokenValue = true;
        }
        return;
    }
    if (currentKeyId == kKeyNone) {
        QXLOG(kModule, QXLOG_INFO, "Unknown key. Ignoring");
        return;
    }
    // A repeated key's later value replaces the earlier one.
    values[currentKeyId] = QXStr(token);
    bool secret = currentKeyId == kKeyServerTokens;
    if (secret) {
        // The value is registered with the log and remembered before the log line below is
        // written.
        QXLogAddSecret(token, -1);
        RememberCookieValues(token);
    }
    QXLOG(kModule, QXLOG_INFO, "Key = %s, Value = %s", KeyName(currentKeyId),
          secret ? "xxxx" : token);
    // The run stays on after the value, so later key-position pieces of a split cookie stay masked
    // until the next known key.
    if (secret) inTokenValue = true;
    // With no key selected, a second value token in a row is ignored as "Unknown key".
    currentKeyId = kKeyNone;
}

bool CmdLine::GetValue(int id, QXStr &out) const {
    auto it = values.find(id);
    if (it == values.end()) return false;
    return out.assign(it->second);
}

bool CmdLine::GetAppId(QXStr &out) {
    return GetValue(kKeyAppId, out);
}
bool CmdLine::GetAppAction(QXStr &out) {
    return GetValue(kKeyAppAction, out);
}
bool CmdLine::GetLaunchParamsURL(QXStr &out) {
    return GetValue(kKeyLaunchParamsURL, out);
}
bool CmdLine::GetServerTokens(QXStr &out) {
    return GetValue(kKeyServerTokens, out);
}
bool CmdLine::GetHost(QXStr &out) {
    return GetValue(kKeyHost, out);
}
bool CmdLine::GetSrvCertMd5(QXStr &out) {
    return GetValue(kKeySrvCertMd5, out);
}
bool CmdLine::GetUserAgent(QXStr &out) {
    return GetValue(kKeyUserAgent, out);
}
bool CmdLine::GetServerVersion(QXStr &out) {
    return GetValue(kKeyServerVersion, out);
}
bool CmdLine::GetLocale(QXStr &out) {
    return GetValue(kKeyLocale, out);
}

bool CmdLine::GetTimeStamp(unsigned long &out) {
    out = 0;
    QXStr value;
    if (!GetValue(kKeyTimeStamp, value)) return false;
    value.trim();
    // There is room for 10 characters and the NUL. For example, "12345678901" is cut to
    // "1234567890". A value with no leading digit gives 0, yet the answer is still true.
    char digits[11];
    strlcpy(digits, value.c_str(), sizeof digits);
    out = strtoul(digits, nullptr, 10);
    return true;
}

bool CmdLine::GetTimeStampString(QXStr &out) {
    // Emptied first, so a false answer leaves out empty.
    out.clear();
    return GetValue(kKeyTimeStamp, out);
}

bool CmdLine::GetBrowser(QXStr &out) {
    QXStr agent;
    if (!GetValue(kKeyUserAgent, agent)) return false;
    // Firefox is checked first. Any agent that names neither Firefox nor Edge counts as chrome.
    if (agent.find("Firefox") >= 0) return out.assign("firefox");
    if (agent.find("Edge") >= 0) return out.assign("ie");
    return out.assign("chrome");
}

bool CmdLine::ActionIs(const char *word) const {
    auto it = values.find(kKeyAppAction);
    // The length check makes a value answer false when strcasecmp sees it as equal but its stored
    // length differs from the word.
    return it != values.end() && strcasecmp(it->second.c_str(), word) == 0 &&
           it->second.length() == (int)strlen(word);
}

bool CmdLine::IsStart() {
    return ActionIs("Start");
}
bool CmdLine::IsStop() {
    return ActionIs("Stop");
}
bool CmdLine::IsUninstall() {
    return ActionIs("Uninstall");
}
bool CmdLine::IsSetCookie() {
    return ActionIs("SetTivCookie");
}

bool CmdLine::IsTivApp() {
    auto it = values.find(kKeyAppId);
    return it != values.end() && it->second.length() == 3 &&
           strcasecmp(it->second.c_str(), "tiv") == 0;
}

QXStr CmdLine::GetAppDisplayName(const char *appId) const {
    // For example, "TIV" is looked up as "tiv" and answers "Tiv Inspector", while an unknown "Foo"
    // comes back as "Foo", unchanged.
    if (!appId || !*appId) return QXStr();
    QXStr lower(appId);
    lower.toLower();
    auto it = appTable.find(std::string(lower.c_str(), lower.length()));
    if (it != appTable.end()) return QXStr(it->second.c_str());
    return QXStr(appId);
}
