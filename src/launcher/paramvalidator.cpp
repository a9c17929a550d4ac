// Per-action parameter checks of the command.
#include "launcher/paramvalidator.h"

#include "support/log.h"

#include <string.h>

namespace {

// Module tag carried by every log line these checks write.
const char *const kModule = "Wexl::CmdParser";

// Which characters a value may hold; kAny accepts every byte and is used for the free-text values
// (ServerTokens, Host, UserAgent), whose bad-character message is therefore empty and never
// reached.
enum CharClass { kAny, kLetters, kHex, kLettersDash, kDigitsDot, kDigits };

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Tests plain ASCII ranges only, so a byte at or above 0x80 fails every class except kAny; the
// final false answers for a value outside the enum.
bool Allowed(CharClass cls, char c) {
    switch (cls) {
        case kAny:
            return true;
        case kLetters:
            return IsLetter(c);
        case kHex:
            return IsHex(c);
        case kLettersDash:
            return IsLetter(c) || c == '-';
        case kDigitsDot:
            return IsDigit(c) || c == '.';
        case kDigits:
            return IsDigit(c);
    }
    return false;
}

// The messages of one check: absent, empty or too long, bad character.
struct CheckText {
    // Logged by RunCheck when the CmdLine getter reports the key as missing.
    const char *absent;
    // Logged by CheckValue for an empty value as well as a too-long one, so an empty value counts
    // as invalid, not absent.
    const char *invalid;
    // Logged for the first character the class refuses; left empty for kAny checks, which never
    // get that far.
    const char *badChar;
};

// Presence is decided by the caller; this judges length and characters.
bool CheckValue(const QXStr &value, int maxLength, CharClass cls, const CheckText &text) {
    // Example: AppId "abcdefghijk" has 11 characters, more than the cap of 10, so it fails here
    // with the invalid message before any character is looked at.
    if (value.isEmpty() || value.length() > maxLength) {
        QXLOG(kModule, QXLOG_ERROR, "%s", text.invalid);
        return false;
    }
    // The first refused character ends the scan: Locale "en_US" fails at index 2, since '_' is
    // neither a letter nor a dash.
    for (int i = 0; i < value.length(); ++i) {
        if (!Allowed(cls, value.c_str()[i])) {
            QXLOG(kModule, QXLOG_ERROR, "%s", text.badChar);
            return false;
        }
    }
    return true;
}

// Every check goes through a CmdLine getter of this shape, which fills the string and answers
// whether the key was present, so one RunCheck serves them all.
typedef bool (CmdLine::*Accessor)(QXStr &);

bool RunCheck(CmdLine *cmd, Accessor get, int maxLength, CharClass cls, const CheckText &text,
              bool trimFirst = false) {
    QXStr value;
    // A null cmdLine is reported as an absent value, so a validator built on null fails its first
    // check instead of dereferencing it.
    if (!cmd || !(cmd->*get)(value)) {
        QXLOG(kModule, QXLOG_ERROR, "%s", text.absent);
        return false;
    }
    // Only ValidateServerVersion asks for value.trim() to run before length and characters are
    // judged; every other value is checked exactly as the getter gave it.
    if (trimFirst) value.trim();
    return CheckValue(value, maxLength, cls, text);
}

// The page names ValidateLaunchParamsURL accepts; each one is compared with the extracted page
// using that name's own length.
const char *const kAllowedPages[] = {"wexlparams.cgi", "welcome.cgi", "mtgpleasewait.cgi",
                                     "rdremediate.cgi"};

}  // namespace

// Only stores the pointer; the base class leaves `checks` empty, so its Validate has nothing to
// run.
ParamValidator::ParamValidator(CmdLine *cmdLine) : cmdLine(cmdLine) {}
ParamValidator::~ParamValidator() {}

bool ParamValidator::Validate() {
    return true;
}

// Checks run in the order the subclass listed them, and each goes through the virtual Validate*
// method, so an override in a further subclass replaces the built-in rule; an empty list answers
// true.
bool ParamValidator::RunChecks() {
    for (int id : checks) {
        bool ok;
        switch (id) {
            case kKeyAppId:
                ok = ValidateAppId();
                break;
            case kKeyAppAction:
                ok = ValidateAppAction();
                break;
            case kKeyLaunchParamsURL:
                ok = ValidateLaunchParamsURL();
                break;
            case kKeyServerTokens:
                ok = ValidateServerTokens();
                break;
            case kKeyHost:
                ok = ValidateHost();
                break;
            case kKeySrvCertMd5:
                ok = ValidateSrvCertMd5();
                break;
            case kKeyUserAgent:
                ok = ValidateUserAgent();
                break;
            case kKeyLocale:
                ok = ValidateLocale();
                break;
            case kKeyServerVersion:
                ok = ValidateServerVersion();
                break;
            case kKeyTimeStamp:
                ok = ValidateTimestamp();
                break;
            default:
                ok = false;
                break;
        }
        if (!ok) return false;
    }
    return true;
}

// AppId: 1 to 10 ASCII letters.
bool ParamValidator::ValidateAppId() {
    return RunCheck(cmdLine, &CmdLine::GetAppId, 10, kLetters,
                    {"'AppId' is not present in the input", "Invalid 'AppId' present in the input",
                     "'AppId' conatins unexpected character"});
}

// AppAction: 1 to 12 ASCII letters; "SetTivCookie", the longest word CreateValidator knows, has
// exactly 12.
bool ParamValidator::ValidateAppAction() {
    return RunCheck(
        cmdLine, &CmdLine::GetAppAction, 12, kLetters,
        {"'AppAction' is not present in the input", "Invalid 'AppAction' present in the input",
         "'AppAction' conatins unexpected character"});
}

// ServerTokens: 1 to 3072 bytes of any kind.
bool ParamValidator::ValidateServerTokens() {
    return RunCheck(cmdLine, &CmdLine::GetServerTokens, 3072, kAny,
                    {"'ServerTokens' is not present in the input",
                     "Invalid 'ServerTokens' present in the input", ""});
}

// Host: 1 to 255 bytes of any kind; the characters are not checked.
bool ParamValidator::ValidateHost() {
    return RunCheck(
        cmdLine, &CmdLine::GetHost, 255, kAny,
        {"'Host' is not present in the input", "Invalid 'Host' present in the input", ""});
}

// SrvCertMd5: hexadecimal digits in either case, and any length from 1 to 32 passes.
bool ParamValidator::ValidateSrvCertMd5() {
    return RunCheck(
        cmdLine, &CmdLine::GetSrvCertMd5, 32, kHex,
        {"'SrvCertMd5' is not present in the input", "Invalid 'SrvCertMd5' present in the input",
         "'SrvCertMd5' conatins unexpected character"});
}

// UserAgent: 1 to 4096 bytes of any kind.
bool ParamValidator::ValidateUserAgent() {
    return RunCheck(cmdLine, &CmdLine::GetUserAgent, 4096, kAny,
                    {"'UserAgent' is not present in the input",
                     "Invalid 'UserAgent' present in the input", ""});
}

// Locale: 1 to 10 letters or dashes, so "en-US" passes and "en_US" fails.
bool ParamValidator::ValidateLocale() {
    return RunCheck(
        cmdLine, &CmdLine::GetLocale, 10, kLettersDash,
        {"'Locale' is not present in the input", "Invalid 'Locale' present in the input",
         "'Locale' conatins unexpected character"});
}

bool ParamValidator::ValidateServerVersion() {
    return RunCheck(cmdLine, &CmdLine::GetServerVersion, 15, kDigitsDot,
                    {"'ServerVersion' is not present in the input",
                     "Invalid 'ServerVersion' present in the input",
                     "'ServerVersion' conatins unexpected character"},
                    true);
}

// Timestamp: 1 to 13 decimal digits, with no sign and no separator.
bool ParamValidator::ValidateTimestamp() {
    return RunCheck(
        cmdLine, &CmdLine::GetTimeStampString, 13, kDigits,
        {"'Timestamp' is not present in the input", "Invalid 'Timestamp' present in the input",
         "'Timestamp' conatins unexpected character"});
}

bool ParamValidator::ValidateLaunchParamsURL() {
    QXStr url;
    if (!cmdLine || !cmdLine->GetLaunchParamsURL(url)) {
        QXLOG(kModule, QXLOG_ERROR, "'LaunchParamsURL' is not present in the input");
        return false;
    }
    if (url.isEmpty() || url.length() > 3072) {
        QXLOG(kModule, QXLOG_ERROR, "Invalid 'LaunchParamsURL' present in the input");
        return false;
    }
    int end = url.findChar('?');
    if (end < 0) {
        int cgi = url.find(".cgi");
        if (cgi < 0) {
            QXLOG(kModule, QXLOG_ERROR,
                  "Invalid 'LaunchParamsURL'. NO Qmark and No Cgi in LaunchURL");
            return false;
        }
        // Without a '?', end is one past the ".cgi" match; ".cgi" found at index 5 gives an end of
        // 9.
        end = cgi + 4;
    }
    // The end position may be just past the text; the scan starts inside it.
    int slash = -1;
    // Searching backwards from the end finds the slash nearest to the page, so slashes in the
    // query after '?' never count.
    for (int i = end < url.length() ? end : url.length() - 1; i >= 0; --i) {
        if (url.c_str()[i] == '/') {
            slash = i;
            break;
        }
    }
    if (slash < 0) {
        QXLOG(kModule, QXLOG_ERROR, "Invalid 'LaunchParamsURL'. NO slash in LaunchURL");
        return false;
    }
    int start = slash + 1;
    int last = end - 1;
    // The page needs at least two characters: "/a?" gives slash 0 and end 2, so start and last are
    // both 1 and the URL is refused.
    if (!(start < last)) {
        QXLOG(kModule, QXLOG_ERROR, "Invalid 'LaunchParamsURL' Invalid start position");
        return false;
    }
    QXLOG(kModule, QXLOG_DEBUG, "Index of ? = %d", last);
    QXLOG(kModule, QXLOG_DEBUG, "Index of slash = %d", start);
    QXStr page;
    // The length last - start + 1 equals end - start, which is 11 for the welcome.cgi example.
    url.substr(start, last - start + 1, page);
    QXLOG(kModule, QXLOG_INFO, "strCGIFile = %s", page.c_str());
    // The first allowed name that compares equal answers true; if none does, the single error
    // below is logged.
    for (const char *allowed : kAllowedPages)
        if (page.compare(allowed, (int)strlen(allowed)) == 0) return true;
    QXLOG(kModule, QXLOG_ERROR, "Invalid 'LaunchParamsURL' present in the input");
    return false;
}

// Start runs all ten checks, in the order listed.
StartParamValidator::StartParamValidator(CmdLine *cmd) : ParamValidator(cmd) {
    checks = {kKeyAppId,      kKeyAppAction, kKeyLaunchParamsURL, kKeyServerTokens,  kKeyHost,
              kKeySrvCertMd5, kKeyUserAgent, kKeyLocale,          kKeyServerVersion, kKeyTimeStamp};
}
StartParamValidator::~StartParamValidator() {}
bool StartParamValidator::Validate() {
    return RunChecks();
}

// Stop skips the launch URL, ServerTokens, UserAgent and ServerVersion and runs the other six.
StopParamValidator::StopParamValidator(CmdLine *cmd) : ParamValidator(cmd) {
    checks = {kKeyAppId, kKeyAppAction, kKeyHost, kKeySrvCertMd5, kKeyLocale, kKeyTimeStamp};
}
StopParamValidator::~StopParamValidator() {}
bool StopParamValidator::Validate() {
    return RunChecks();
}

// Uninstall runs the same ten checks in the same order as Start.
UnInstallParamValidator::UnInstallParamValidator(CmdLine *cmd) : ParamValidator(cmd) {
    checks = {kKeyAppId,      kKeyAppAction, kKeyLaunchParamsURL, kKeyServerTokens,  kKeyHost,
              kKeySrvCertMd5, kKeyUserAgent, kKeyLocale,          kKeyServerVersion, kKeyTimeStamp};
}
UnInstallParamValidator::~UnInstallParamValidator() {}
bool UnInstallParamValidator::Validate() {
    return RunChecks();
}

// SetTivCookie runs seven checks, with ServerTokens last, after Timestamp.
SetCookieParamValidator::SetCookieParamValidator(CmdLine *cmd) : ParamValidator(cmd) {
    checks = {kKeyAppId,  kKeyAppAction, kKeyHost,        kKeySrvCertMd5,
              kKeyLocale, kKeyTimeStamp, kKeyServerTokens};
}
SetCookieParamValidator::~SetCookieParamValidator() {}
bool SetCookieParamValidator::Validate() {
    return RunChecks();
}

// Each of the four words maps to its own subclass; the validator keeps only cmdLine and not the
// action word.
ParamValidator *CreateValidator(CmdLine *cmdLine, const QXStr &action) {
    if (action.equals("Start")) return new StartParamValidator(cmdLine);
    if (action.equals("Stop")) return new StopParamValidator(cmdLine);
    if (action.equals("Uninstall")) return new UnInstallParamValidator(cmdLine);
    if (action.equals("SetTivCookie")) return new SetCookieParamValidator(cmdLine);
    QXLOG(kModule, QXLOG_ERROR, "Invalid 'AppAction' present in the input = %s", action.c_str());
    return nullptr;
}
