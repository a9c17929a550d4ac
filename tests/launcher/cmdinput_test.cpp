// Unit tests of the command input: base64 check and decoding, the split
// into tokens, CmdLine's tables and accessors, the validators, and the
// launcher object's own small operations (working directory, header check).
#include "common/log_capture.h"
#include "launcher/cmddecode.h"
#include "launcher/cmdline.h"
#include "launcher/dialogs.h"
#include "launcher/linuxapplauncher.h"
#include "launcher/paramvalidator.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Builds the string from the pointer and the length rather than stopping at the first NUL, so
// bytes after an embedded NUL still take part in the comparisons.
std::string S(const QXStr &s) {
    return std::string(s.c_str(), s.length());
}

// Value of a key through its accessor, or "<absent>".
std::string Value(CmdLine &cmd, bool (CmdLine::*get)(QXStr &)) {
    // Only the accessor's bool result decides presence. A present key with an empty value yields
    // "", which stays distinct from "<absent>"; the "untouched" text is never looked at.
    QXStr out("untouched");
    return (cmd.*get)(out) ? S(out) : "<absent>";
}

TEST(Base64, ComplianceAndDecoding) {
    EXPECT_TRUE(CheckBase64Compliant(QXStr("")));
    EXPECT_TRUE(CheckBase64Compliant(QXStr("QUJD+/==")));
    EXPECT_TRUE(CheckBase64Compliant(QXStr("====")));  // "=" position not examined
    // 23 characters is not a multiple of 4, so the length rule rejects the text before any
    // character is examined.
    EXPECT_FALSE(CheckBase64Compliant(QXStr(std::string(23, 'A').c_str())));
    // Here the length is 24, a multiple of 4, so only the '_' outside the base64 alphabet can
    // cause the rejection.
    EXPECT_FALSE(CheckBase64Compliant(QXStr((std::string(23, 'A') + "_").c_str())));
    // The text has exactly 4 characters, so the newline alone fails the character rule; white
    // space is not skipped.
    EXPECT_FALSE(CheckBase64Compliant(QXStr("QUJ\n")));

    struct Case {
        const char *in;
        std::string out;
    } cases[] = {{"QUJD", "ABC"}, {"QUI=", "AB"},       {"QQ==", "A"},
                 {"", ""},        {"QUJDRA==", "ABCD"}, {"LUhvc3QgImgi", "-Host \"h\""}};
    // Covers padding traced through: "QUI=" has one pad and decodes to 2 bytes, "QQ==" has two
    // pads and decodes to 1, and "QUJDRA==" decodes to 4. The input is streamed on failure to name
    // the failing case.
    for (const Case &c : cases) {
        QXStr decoded = DecodeCommandLine(c.in);
        EXPECT_EQ(S(decoded), c.out) << c.in;
    }
    // Bytes after a NUL are kept by the decoding (the split stops there).
    EXPECT_EQ(DecodeCommandLine("QQBC").length(), 3);
}

// Wraps the splitter and returns the same object it was given. The "test" argument is passed
// through unchanged.
CmdLine *Split(CmdLine &cmd, const char *decoded) {
    SplitCommandTokensInto(decoded, &cmd, "test");
    return &cmd;
}

TEST(Split, Shapes) {
    {
        CmdLine cmd;
        Split(cmd, "-AppAction \"Start\" -Host \"h\"");
        EXPECT_EQ(Value(cmd, &CmdLine::GetAppAction), "Start");
        EXPECT_EQ(Value(cmd, &CmdLine::GetHost), "h");
    }
    {  // two spaces: the key token ends in a blank and is not recognised
        CmdLine cmd;
        Split(cmd, "-AppId  \"nlk\" -Host \"h\"");
        EXPECT_EQ(Value(cmd, &CmdLine::GetAppId), "<absent>");
        EXPECT_EQ(Value(cmd, &CmdLine::GetHost), "h");
    }
    {  // text before the first key stops the split
        CmdLine cmd;
        Split(cmd, "x -AppId \"nlk\"");
        EXPECT_EQ(Value(cmd, &CmdLine::GetAppId), "<absent>");
    }
    {  // a key right after a key becomes its value, minus first and last
        CmdLine cmd;
        Split(cmd, "-AppId -Host \"h\"");
        // The next token "-Host" is taken as AppId's value. Dropping its first and last characters
        // gives "Hos". Host stays absent because its key token was used up as a value.
        EXPECT_EQ(Value(cmd, &CmdLine::GetAppId), "Hos");
        EXPECT_EQ(Value(cmd, &CmdLine::GetHost), "<absent>");
    }
    {  // a blank and a hyphen inside a value cut it there
        CmdLine cmd;
        Split(cmd, "-Host \"a -b\" -Locale \"en\"");
        // The value token is `"a`, two characters, so dropping the first and last leaves "". The
        // later -Locale pair is not recorded.
        EXPECT_EQ(Value(cmd, &CmdLine::GetHost), "");
        EXPECT_EQ(Value(cmd, &CmdLine::GetLocale), "<absent>");
    }
    {  // a value token of one character becomes empty; a key twice keeps the later value
        CmdLine cmd;
        Split(cmd, "-Host \"first\" -Host \"second\" -Locale \"");
        EXPECT_EQ(Value(cmd, &CmdLine::GetHost), "second");
        // The final value token is a lone `"`. Removing one character from each end of a
        // one-character token leaves the empty string, not an error.
        EXPECT_EQ(Value(cmd, &CmdLine::GetLocale), "");
    }
    {  // an empty quoted value is present
        CmdLine cmd;
        Split(cmd, "-Host \"\"");
        QXStr out("x");
        EXPECT_TRUE(cmd.GetHost(out));
        EXPECT_EQ(S(out), "");
    }
    {  // nothing at all
        CmdLine cmd;
        Split(cmd, "");
        EXPECT_EQ(Value(cmd, &CmdLine::GetAppId), "<absent>");
        // The token scanner, used on its own, also yields no tokens for empty text.
        EXPECT_TRUE(ScanCommandTokens("").empty());
    }
    {  // quotes are removed without looking at them
        CmdLine cmd;
        Split(cmd, "-AppId xnlkx");
        EXPECT_EQ(Value(cmd, &CmdLine::GetAppId), "<absent>");  // one token only: a key
        CmdLine cmd2;
        Split(cmd2, "-Host \"x -AppId [nlk]");
        // The value token `"x` loses its first and last characters and becomes "", whatever those
        // characters are.
        EXPECT_EQ(Value(cmd2, &CmdLine::GetHost), "");
    }
}

TEST(Split, SecretTokensAreRedacted) {
    struct Case {
        const char *decoded;
        const char *redacted;
    } cases[] = {
        {"-ServerTokens \"DSID=abc\" -Host \"h\"", "-ServerTokens xxxx -Host \"h\""},
        {"-ServerTokens \"a -b=c\" -Host \"h\"", "-ServerTokens xxxx xxxx -Host \"h\""},
        {"-servertokens \"abc\"", "-servertokens xxxx"},
        {"-ServerTokens  \"abc\" -AppId \"x\"", "-ServerTokens  xxxx -AppId \"x\""},
        {"-AppId -ServerTokens \"abc\"", "-AppId -ServerTokens xxxx"},
        {"-Host \"ServerTokens\" -AppId \"x\"", "-Host \"ServerTokens\" -AppId \"x\""},
    };
    // Each row traces one rule. The value is replaced by xxxx, and each piece cut off by " -" gets
    // its own xxxx. The key matches in any letter case, and a double blank after the key is kept.
    // ServerTokens is still redacted after a key that swallowed another key as its value. The word
    // ServerTokens inside a value does not trigger redaction.
    for (const Case &c : cases) EXPECT_EQ(RedactDecodedCommand(c.decoded), c.redacted);

    // A cookie cut into many pieces: every piece replaced, the text around
    // them kept, the key after them shown.
    std::string decoded = "-AppId \"nlk\" -ServerTokens \"a",
                redacted = "-AppId \"nlk\" -ServerTokens xxxx";
    // Builds a cookie of 5001 pieces: `"a` and then " -p0" up to " -p4999". Each piece maps to one
    // " xxxx" in the expected text, which also checks that long inputs are handled piece by piece.
    for (int i = 0; i < 5000; ++i) {
        decoded += " -p" + std::to_string(i);
        redacted += " xxxx";
    }
    // The closing quote ends the last piece, so the -Host pair after it must be shown unredacted.
    decoded += "\" -Host \"h\"";
    redacted += " -Host \"h\"";
    EXPECT_EQ(RedactDecodedCommand(decoded.c_str()), redacted);
}

TEST(CmdLineTest, KeysAndPredicates) {
    CmdLine cmd;
    cmd.AddToken("appid", true);  // wrong case: unknown, value dropped
    cmd.AddToken("nlk", false);
    EXPECT_EQ(Value(cmd, &CmdLine::GetAppId), "<absent>");
    cmd.AddToken(nullptr, true);  // logged and ignored
    cmd.AddToken("AppAction", true);
    cmd.AddToken("start", false);
    // The predicate accepts the action in lower case, unlike the validator factory, which rejects
    // "start".
    EXPECT_TRUE(cmd.IsStart());
    EXPECT_FALSE(cmd.IsStop());
    cmd.AddToken("AppAction", true);
    // A second AppAction replaces the first, so IsStart turns false once the value is SETTIVCOOKIE
    // (matched in any case).
    cmd.AddToken("SETTIVCOOKIE", false);
    EXPECT_TRUE(cmd.IsSetCookie());
    EXPECT_FALSE(cmd.IsStart());
    cmd.AddToken("AppAction", true);
    // The whole value is compared: "Starting" does not count as Start.
    cmd.AddToken("Starting", false);
    EXPECT_FALSE(cmd.IsStart());
    cmd.AddToken("AppId", true);
    cmd.AddToken("TIV", false);
    EXPECT_TRUE(cmd.IsTivApp());
    cmd.AddToken("WEXLSwitchTrue", true);
    cmd.AddToken("1", false);
    EXPECT_EQ(cmd.FindKeyId("WEXLSwitchTrue"), kKeyWEXLSwitchTrue);
    // Key lookup is exact, so a trailing blank makes the key unknown.
    EXPECT_EQ(cmd.FindKeyId("Host "), kKeyNone);

    // A command with no tokens answers false to every predicate rather than failing.
    CmdLine empty;
    EXPECT_FALSE(empty.IsStart());
    EXPECT_FALSE(empty.IsUninstall());
    EXPECT_FALSE(empty.IsTivApp());
}

TEST(CmdLineTest, Browser) {
    struct Case {
        const char *agent;
        const char *browser;
    } cases[] = {
        {"Mozilla/5.0 (X11) Gecko/20100101 Firefox/115.0", "firefox"},
        {"Mozilla/5.0 Chrome/120.0 Safari/537.36 Edge/120", "ie"},
        {"Mozilla/5.0 Firefox Edge", "firefox"},
        {"Mozilla/5.0 Chrome/120.0", "chrome"},
        {"curl/8.0 firefox edge", "chrome"},  // case-sensitive
    };
    // The rules, traced case by case: Firefox wins when both Firefox and Edge appear, and Edge
    // alone maps to "ie". Anything else, including a non-browser agent, maps to "chrome". The
    // search is case-sensitive, so "firefox edge" in lower case falls through to "chrome".
    for (const Case &c : cases) {
        CmdLine cmd;
        cmd.AddToken("UserAgent", true);
        cmd.AddToken(c.agent, false);
        QXStr out;
        EXPECT_TRUE(cmd.GetBrowser(out));
        EXPECT_EQ(S(out), c.browser) << c.agent;
    }
    CmdLine none;
    QXStr out("kept");
    // With no UserAgent the accessor returns false and leaves the output unchanged.
    EXPECT_FALSE(none.GetBrowser(out));
    EXPECT_EQ(S(out), "kept");
}

TEST(CmdLineTest, TimeStamp) {
    CmdLine cmd;
    unsigned long t = 7;
    // On absence both accessors still reset their output: the number to 0 and the text to "".
    EXPECT_FALSE(cmd.GetTimeStamp(t));
    EXPECT_EQ(t, 0ul);
    QXStr text("old");
    EXPECT_FALSE(cmd.GetTimeStampString(text));
    EXPECT_EQ(S(text), "");

    cmd.AddToken("TimeStamp", true);
    cmd.AddToken(" 1700000000123 ", false);
    // The 13-digit value, with blanks around it, yields 1700000000, the same as its first ten
    // digits. The string accessor returns the text untrimmed.
    EXPECT_TRUE(cmd.GetTimeStamp(t));
    EXPECT_EQ(t, 1700000000ul);
    EXPECT_TRUE(cmd.GetTimeStampString(text));
    EXPECT_EQ(S(text), " 1700000000123 ");

    cmd.AddToken("TimeStamp", true);
    cmd.AddToken("12ab", false);
    // Parsing stops at the first non-digit, so "12ab" gives 12 and still returns true.
    EXPECT_TRUE(cmd.GetTimeStamp(t));
    EXPECT_EQ(t, 12ul);
}

TEST(CmdLineTest, AppDisplayName) {
    CmdLine cmd;
    // Known ids are matched regardless of case ("NLK"). Unknown ids come back as given, and empty
    // or null gives "".
    EXPECT_EQ(S(cmd.GetAppDisplayName("NLK")), "Nolk Tunnel");
    EXPECT_EQ(S(cmd.GetAppDisplayName("autotrx")), "Console Services");
    EXPECT_EQ(S(cmd.GetAppDisplayName("lojar")), "Quorvel");
    EXPECT_EQ(S(cmd.GetAppDisplayName("MyApp")), "MyApp");
    EXPECT_EQ(S(cmd.GetAppDisplayName("")), "");
    EXPECT_EQ(S(cmd.GetAppDisplayName(nullptr)), "");
}

// A command line from pairs of key and value.
std::unique_ptr<CmdLine> Cmd(std::initializer_list<std::pair<const char *, const char *>> kv) {
    std::unique_ptr<CmdLine> cmd(new CmdLine());
    // Each pair is added as a key token and then a value token, because a value attaches to the
    // key added just before it.
    for (const auto &p : kv) {
        cmd->AddToken(p.first, true);
        cmd->AddToken(p.second, false);
    }
    return cmd;
}

// A Stop command that passes the Stop validator: it has neither
// ServerTokens nor LaunchParamsURL.
std::unique_ptr<CmdLine> StopCommand() {
    return Cmd({{"AppId", "nlk"},
                {"AppAction", "Stop"},
                {"Host", "h"},
                {"SrvCertMd5", "ab"},
                {"Locale", "en"},
                {"TimeStamp", "1"}});
}

TEST(Validators, FactoryAndCheckOrder) {
    CmdLine cmd;
    struct Case {
        const char *action;
        std::vector<int> checks;
    } cases[] = {
        {"Start", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"Stop", {1, 2, 5, 6, 8, 10}},
        {"Uninstall", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"SetTivCookie", {1, 2, 5, 6, 8, 10, 4}},
    };
    for (const Case &c : cases) {
        // Checks() lists the check ids in run order, and the lists are compared exactly, so order
        // matters. Stop runs a subset of the Start list, and SetTivCookie runs Stop's list with 4
        // appended at the end.
        std::unique_ptr<ParamValidator> v(CreateValidator(&cmd, QXStr(c.action)));
        ASSERT_TRUE(v) << c.action;
        EXPECT_EQ(v->Checks(), c.checks);
    }
    // The factory matches the action exactly: letter case, surrounding blanks, empty and unknown
    // names all give nullptr.
    for (const char *bad : {"start", "STOP", " Start", "Start ", "", "Launch"})
        EXPECT_EQ(CreateValidator(&cmd, QXStr(bad)), nullptr) << bad;
}

TEST(Validators, SingleChecks) {
    typedef bool (ParamValidator::*Check)();
    struct Case {
        const char *key;
        const char *value;  // null: key absent
        Check check;
        bool ok;
    } cases[] = {
        {"ServerVersion", " 9.1.4 ", &ParamValidator::ValidateServerVersion, true},
        {"ServerVersion", "   ", &ParamValidator::ValidateServerVersion, false},
        {"ServerVersion", "1234567890.2345", &ParamValidator::ValidateServerVersion, true},
        {"ServerVersion", "1234567890.23456", &ParamValidator::ValidateServerVersion, false},
        {"Locale", " en", &ParamValidator::ValidateLocale, false},  // not trimmed
        {"Locale", "en-US", &ParamValidator::ValidateLocale, true},
        {"AppId", "abcdefghij", &ParamValidator::ValidateAppId, true},
        {"AppId", nullptr, &ParamValidator::ValidateAppId, false},
        {"AppAction", "SetTivCookie", &ParamValidator::ValidateAppAction, true},
        {"AppAction", "SetTivCookies", &ParamValidator::ValidateAppAction, false},
        {"SrvCertMd5", "ABCDEF0123456789abcdef0123456789", &ParamValidator::ValidateSrvCertMd5,
         true},
        {"Host", "h", &ParamValidator::ValidateHost, true},
        {"TimeStamp", "", &ParamValidator::ValidateTimestamp, false},
        {"LaunchParamsURL", "/wexlparams.cgi?a", &ParamValidator::ValidateLaunchParamsURL, true},
        {"LaunchParamsURL", "https://gw/dana/mtgpleasewait.cgi",
         &ParamValidator::ValidateLaunchParamsURL, true},
        {"LaunchParamsURL", "/ab?x", &ParamValidator::ValidateLaunchParamsURL, false},
        {"LaunchParamsURL", "?/welcome.cgi", &ParamValidator::ValidateLaunchParamsURL, false},
        {"LaunchParamsURL", "/p/welcome.cgi?next=/x", &ParamValidator::ValidateLaunchParamsURL,
         true},
        {"LaunchParamsURL", "/welcome.cgix", &ParamValidator::ValidateLaunchParamsURL, true},
    };
    for (const Case &c : cases) {
        // A null value builds an empty command, so the key is really absent rather than empty.
        std::unique_ptr<CmdLine> cmd = c.value ? Cmd({{c.key, c.value}}) : Cmd({});
        ParamValidator v(cmd.get());
        EXPECT_EQ((v.*c.check)(), c.ok) << c.key << " = " << (c.value ? c.value : "(absent)");
    }
    // A URL of 3073 characters is too long even with an allowed page.
    std::string longUrl = "/welcome.cgi?" + std::string(3060, 'q');
    // 13 characters of "/welcome.cgi?" plus 3060 gives 3073, one past the largest accepted length;
    // the assert keeps that arithmetic honest.
    ASSERT_EQ(longUrl.size(), 3073u);
    std::unique_ptr<CmdLine> cmd = Cmd({{"LaunchParamsURL", longUrl.c_str()}});
    EXPECT_FALSE(ParamValidator(cmd.get()).ValidateLaunchParamsURL());
}

TEST(Validators, FirstFailureEndsTheRun) {
    // SetTivCookie checks ServerTokens last: a missing Host fails first,
    // and the tokens are not needed for Stop.
    std::unique_ptr<CmdLine> cmd = StopCommand();
    // The same Stop-shaped command is accepted by the Stop validator and rejected by the
    // SetTivCookie and Start validators. The base class's own Validate accepts it.
    EXPECT_TRUE(StopParamValidator(cmd.get()).Validate());
    EXPECT_FALSE(SetCookieParamValidator(cmd.get()).Validate());
    EXPECT_FALSE(StartParamValidator(cmd.get()).Validate());
    EXPECT_TRUE(ParamValidator(cmd.get()).Validate());
}

TEST(Launcher, WorkingDirectory) {
    CmdLine cmd;
    LinuxAppLaucher launcher(false, &cmd);
    QXStr out;
    // With no directory recorded yet, the accessor reports "/".
    EXPECT_TRUE(launcher.GetWorkingDir(out));
    EXPECT_EQ(S(out), "/");

    // workingDir is a public char buffer written directly. Backslashes come out as slashes and a
    // trailing slash is added.
    strcpy(launcher.workingDir, "C:\\Users\\me\\work");
    launcher.GetWorkingDir(out);
    EXPECT_EQ(S(out), "C:/Users/me/work/");
    strcpy(launcher.workingDir, "/home/me/");
    launcher.GetWorkingDir(out);
    // An existing trailing slash is not doubled.
    EXPECT_EQ(S(out), "/home/me/");

    char templ[] = "/tmp/wexl-cwd-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    char before[PATH_MAX];
    ASSERT_TRUE(getcwd(before, sizeof before));
    ASSERT_EQ(chdir(templ), 0);
    // Initialize records the process's current directory into workingDir.
    EXPECT_TRUE(launcher.Initialize());
    // The directory is restored and removed right after Initialize, so later tests run from the
    // original directory; the recorded path is compared afterwards.
    EXPECT_EQ(chdir(before), 0);
    rmdir(templ);
    EXPECT_STREQ(launcher.workingDir, templ);
    launcher.GetWorkingDir(out);
    EXPECT_EQ(S(out), std::string(templ) + "/");
}

TEST(Launcher, HeaderCheckAndResume) {
    CmdLine cmd;
    LinuxAppLaucher launcher(false, &cmd);
    struct Case {
        const char *text;
        bool marker;
    } cases[] = {
        {"WEXLConnectAfterUpgrade", true},
        {" \twexlconnectafterupgrade\n", true},
        {"WEXLConnectAfterUpgradeX", false},
        {"WEXLInstallFinished", false},
        {"QUJD", false},
        {"", false},
    };
    for (const Case &c : cases) {
        // The header check returns true for every text here, even empty. It sets the resume flag
        // only when the trimmed text equals the marker in any letter case; a suffix such as "X"
        // does not count.
        EXPECT_TRUE(launcher.ValidateCmdLineHeader(QXStr(c.text)));
        EXPECT_EQ(launcher.IsConnectAfterUpgrade(), c.marker) << c.text;
    }
    // A saved command that cannot be read leaves the text and the flag.
    char templ[] = "/tmp/wexl-resume-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    // Pointing workingDir at an empty directory means no saved command can be read.
    strcpy(launcher.workingDir, templ);
    QXStr text("WEXLConnectAfterUpgrade");
    launcher.ValidateCmdLineHeader(text);
    // On a failed read the call returns false, the text is left as it was, and the flag stays set.
    EXPECT_FALSE(launcher.ConnectAfterUpgrade(text));
    EXPECT_EQ(S(text), "WEXLConnectAfterUpgrade");
    EXPECT_TRUE(launcher.IsConnectAfterUpgrade());
    rmdir(templ);
}

// A launcher whose saved-command file is a string in memory.
class SavedCommandLauncher : public LinuxAppLaucher {
public:
    SavedCommandLauncher(CmdLine *cmd, const char *saved)
        : LinuxAppLaucher(false, cmd), saved(saved) {}
    // The read override fills the text from the stored string, and the delete override only counts
    // calls, so the resume path runs with no file on disk.
    bool ReadSavedCmdLine(QXStr &commandText) override { return commandText.assign(saved); }
    void DeleteSavedCmdLine() override { ++deletes; }
    // The pointer is not owned; the tests pass string literals.
    const char *saved;
    int deletes = 0;
};

TEST(Launcher, ResumeReplacesTheTextAndRecomputesTheFlag) {
    CmdLine cmd;
    SavedCommandLauncher launcher(&cmd, "LUFwcElkICJubGsiIA==");
    QXStr text(" WEXLConnectAfterUpgrade ");
    launcher.ValidateCmdLineHeader(text);
    ASSERT_TRUE(launcher.IsConnectAfterUpgrade());
    // The saved text replaces the marker, and the saved copy is deleted once.
    EXPECT_TRUE(launcher.ConnectAfterUpgrade(text));
    EXPECT_EQ(S(text), "LUFwcElkICJubGsiIA==");
    // The resumed command goes through the certificate check again.
    EXPECT_FALSE(launcher.IsConnectAfterUpgrade());
    EXPECT_EQ(launcher.deletes, 1);

    SavedCommandLauncher again(&cmd, "wexlconnectafterupgrade");
    QXStr marker("WEXLConnectAfterUpgrade");
    again.ValidateCmdLineHeader(marker);
    EXPECT_TRUE(again.ConnectAfterUpgrade(marker));
    // When the saved text is itself the marker (in lower case), the recomputation sets the flag
    // again.
    EXPECT_TRUE(again.IsConnectAfterUpgrade());
}

// Lines above the level the launcher writes, with their modules and
// levels: only a log at every level shows them.
TEST(Launcher, DebugAndParaLines) {
    wexltest::LogCapture log;
    CmdLine cmd;
    SavedCommandLauncher launcher(&cmd, "QUJD");
    EXPECT_TRUE(launcher.Initialize());
    EXPECT_TRUE(launcher.ParseCommandLine());
    QXStr text("WEXLConnectAfterUpgrade");
    EXPECT_TRUE(launcher.ConnectAfterUpgrade(text));
    // The command object holds no tokens, so AppAction is empty, no validator can be built, and
    // validation fails.
    EXPECT_FALSE(launcher.ValidateParams());
    std::unique_ptr<CmdLine> url = Cmd({{"LaunchParamsURL", "/dana/welcome.cgi?x"}});
    EXPECT_TRUE(ParamValidator(url.get()).ValidateLaunchParamsURL());
    const char *expected[] = {
        "Wexl::LinuxAppLaucher.debug Initilizing Initialize ",
        "Wexl::LinuxAppLaucher.debug Parsing command line ParseCommandLine ",
        "Wexl::AppLauncher.info Header = [4 characters] ",
        "Wexl::LinuxAppLaucher.debug Successfully validated the signature ",
        "Wexl::CmdParser.error Invalid 'AppAction' present in the input =  ",
        "Wexl::AppLauncher.para Unable to create validator ",
        "Wexl::CmdParser.debug Index of ? = 16 ",
        "Wexl::CmdParser.debug Index of slash = 6 ",
        "Wexl::CmdParser.info strCGIFile = welcome.cgi ",
    };
    std::string all = log.text();
    size_t at = 0;
    // Each expected line is searched from the end of the previous match, so the loop checks the
    // order of the lines as well as their presence.
    for (const char *line : expected) {
        size_t found = all.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << all;
        at = found + strlen(line);
    }
}

TEST(Launcher, ValidateParamsPicksTheValidator) {
    std::unique_ptr<CmdLine> cmd = StopCommand();
    LinuxAppLaucher launcher(false, cmd.get());
    EXPECT_TRUE(launcher.ValidateParams());
    // A later lower-case "stop" replaces the action, and the exact-match factory then yields no
    // validator.
    cmd->AddToken("AppAction", true);
    cmd->AddToken("stop", false);
    EXPECT_FALSE(launcher.ValidateParams());
    CmdLine none;
    LinuxAppLaucher empty(false, &none);
    // With no AppAction at all, validation fails rather than picking a default.
    EXPECT_FALSE(empty.ValidateParams());
}

// bGuiEnabled false shows nothing and logs nothing; ShowErrorBox never
// does anything. Without a display the enabled dialog is logged instead,
// which shows that the first call would have been seen.
TEST(Messages, DisabledGuiAndErrorBoxShowNothing) {
    // Clearing both display variables makes the enabled launcher log its dialog instead of showing
    // it.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    wexltest::LogCapture log;
    CmdLine cmd;
    LinuxAppLaucher quiet(false, &cmd);
    // The disabled launcher still reports success.
    EXPECT_TRUE(quiet.ShowMessage(706, 3, 5));
    quiet.ShowErrorBox(706, 0x10);
    EXPECT_EQ(log.text(), "");
    LinuxAppLaucher shown(true, &cmd);
    EXPECT_TRUE(shown.ShowMessage(700, 3, 1));
    EXPECT_NE(log.text().find("No display to show message 700: Your session with Quorvel gateway"),
              std::string::npos)
        << log.text();
}

TEST(Messages, Texts) {
    EXPECT_EQ(S(GetMessageText(700)),
              "Your session with Quorvel gateway has expired.\nPlease go back to your browser and "
              "redo the last activity to establish a valid session.");
    EXPECT_EQ(S(GetMessageText(708)),
              "Server has configured a self signed certificate.\nDo you want to connect?.");
    EXPECT_EQ(S(GetMessageText(706)),
              "Detected incorrect data from server. \n Please retry. If the issue persists, "
              "contact your administrator");
    // Unknown codes, including 0, a negative one, and codes between known ones, all fall back to
    // the same default text.
    for (int code : {0, 705, 709, 712, -1})
        EXPECT_EQ(S(GetMessageText(code)), "Information string not defined") << code;
}

}  // namespace
