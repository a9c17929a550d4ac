// The parsed command of one launcher cycle: the value given for every known
// key, the key-name table and the application table. Filled token by token
// by the command split, then only read by the validators and the stages.
//
// Contract: accessors answer true when the key was seen (even with an empty
// value) and fill the output; false leaves the output as it was unless the
// accessor says otherwise. Values are heap copies owned by the object. The
// ServerTokens value (the user's session cookie) never reaches the log.
#ifndef WEXL_LAUNCHER_CMDLINE_H
#define WEXL_LAUNCHER_CMDLINE_H

#include "support/str.h"

#include <map>
#include <string>

// Key ids; the validators number their checks with the same ids.
enum CmdLineKey {
    kKeyNone = 0,
    kKeyAppId = 1,
    kKeyAppAction = 2,
    kKeyLaunchParamsURL = 3,
    kKeyServerTokens = 4,
    kKeyHost = 5,
    kKeySrvCertMd5 = 6,
    kKeyUserAgent = 7,
    kKeyLocale = 8,
    kKeyServerVersion = 9,
    kKeyTimeStamp = 10,
    kKeyWEXLSwitchTrue = 11,
};

class CmdLine {
public:
    CmdLine();
    virtual ~CmdLine();
    CmdLine(const CmdLine &) = delete;
    CmdLine &operator=(const CmdLine &) = delete;

    // One token of the split command. A key token selects the key whose
    // value comes next (unknown names select none); a value token is stored
    // under the selected key, replacing an earlier value. A null token is
    // logged and ignored.
    virtual void AddToken(const char *token, bool isKey);

    virtual bool GetAppId(QXStr &out);
    virtual bool GetAppAction(QXStr &out);
    virtual bool GetLaunchParamsURL(QXStr &out);
    virtual bool GetServerTokens(QXStr &out);
    virtual bool GetHost(QXStr &out);
    virtual bool GetSrvCertMd5(QXStr &out);
    virtual bool GetUserAgent(QXStr &out);
    virtual bool GetServerVersion(QXStr &out);
    // Sets `out` to 0, then (key present) the leading decimal digits of the
    // trimmed value's first 10 characters.
    virtual bool GetTimeStamp(unsigned long &out);
    // Empties `out` first.
    virtual bool GetTimeStampString(QXStr &out);
    virtual bool GetLocale(QXStr &out);
    // "firefox", "ie" or "chrome" from the user agent; false when absent.
    virtual bool GetBrowser(QXStr &out);
    // Action predicates: the AppAction value compared ignoring case.
    virtual bool IsStart();
    virtual bool IsStop();
    virtual bool IsUninstall();
    virtual bool IsSetCookie();
    virtual bool IsTivApp();

    // Display name for an application id (looked up lower-cased); the id
    // unchanged when unknown; empty for a null or empty id.
    QXStr GetAppDisplayName(const char *appId) const;

    // Key id of an exact key name, or kKeyNone.
    int FindKeyId(const char *name) const;
    // Key name of an id, or null.
    const char *KeyName(int id) const;

private:
    bool GetValue(int id, QXStr &out) const;
    bool ActionIs(const char *word) const;

    std::map<int, QXStr> values;
    std::map<int, QXStr> keyNames;
    std::map<std::string, std::string> appTable;
    int currentKeyId;
    // True from a key token that names ServerTokens (in any letter case)
    // up to the next known key: a cookie that the split cut into pieces must
    // not leak through the "Key = %s" line of an unknown piece.
    bool inTokenValue;
};

#endif  // WEXL_LAUNCHER_CMDLINE_H
