// Commands through the real launcher process: header and base64 checks,
// decoding, split and the per-action validators, with the log line, dialog
// and exit status of each failure; and the session cookie kept out of the
// log whatever shape the command has.
#include "common/frames.h"
#include "common/home.h"
#include "common/net.h"

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

// Takes kv by value and keeps the remaining pairs in order. Every pair whose key equals any listed
// key is dropped, including repeats.
KeyValues Without(KeyValues kv, const std::vector<std::string> &keys) {
    KeyValues out;
    for (auto &p : kv) {
        bool drop = false;
        for (const auto &k : keys) drop |= p.first == k;
        if (!drop) out.push_back(p);
    }
    return out;
}

// Logged after any failed validation; the helpers use it as the marker of that outcome.
const char kFailedValidation[] = "Incorrect parameters from server.";

void ExpectValidationFailure(const LauncherRun &run, const std::string &message) {
    // Every validation failure exits with status 255 and writes nothing to standard output.
    EXPECT_EQ(run.process.status, 255);
    EXPECT_EQ(run.process.out, "");
    // The order is fixed: the validator's message comes first, then the attempted error dialog 706
    // (logged because there is no display), then the failure line.
    int check = run.IndexOf(message);
    int dialog = run.IndexOf("No display to show message 706");
    int line = run.IndexOf(kFailedValidation);
    // ASSERT stops here when the message is missing, so the index comparisons below are not judged
    // against it.
    ASSERT_GE(check, 0) << run.log;
    EXPECT_LT(check, dialog);
    EXPECT_LT(dialog, line);
    // A failed command must never reach the certificate check.
    EXPECT_FALSE(run.Has("Certificate Verification"));
}

void ExpectValidationPassed(const LauncherRun &run) {
    EXPECT_FALSE(run.Has(kFailedValidation)) << run.log;
    // No validator message ("'<Key>' is not present in the input"); the
    // certificate check that follows has its own wording for absent values.
    EXPECT_FALSE(run.Has("' is not present in the input")) << run.log;
    // The next stage was reached.
    EXPECT_TRUE(run.Has("Certificate Verification")) << run.log;
    EXPECT_EQ(run.process.out, "");
}

// Each run gets a home (and so a log) of its own.
LauncherRun RunMessage(const std::string &message) {
    TestHome home;
    return RunLauncher(home, MessageFrame(message));
}

class CommandTest : public ::testing::Test {
protected:
    // Run encodes key-value pairs. RunText base64-encodes raw decoded text, so shapes the pair
    // encoder cannot produce can be tested.
    LauncherRun Run(const KeyValues &kv) { return RunMessage(EncodeCommand(kv)); }
    LauncherRun RunText(const std::string &decoded) { return RunMessage(Base64(decoded)); }
    // A gateway address that refuses at once, for commands that pass validation.
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_refused.port()); }

private:
    // Held for the whole fixture, so every run in a test uses the same refusing port.
    RefusingLoopbackPort m_refused;
};

TEST_F(CommandTest, ValidStartReachesTheCertificateCheck) {
    LauncherRun run = Run(ValidStartCommand(Host()));
    ExpectValidationPassed(run);
    EXPECT_TRUE(run.Has("Input param is base64 compliant")) << run.log;
    EXPECT_TRUE(run.Has("Key = AppId, Value = nlk"));
    // Each pair is logged as it is split, with the ServerTokens value shown only as xxxx.
    EXPECT_TRUE(run.Has("Key = ServerTokens, Value = xxxx"));
}

TEST_F(CommandTest, CommandsThatPassValidation) {
    KeyValues start = ValidStartCommand(Host());
    struct Case {
        const char *name;
        KeyValues kv;
    } cases[] = {
        {"Stop without URL, tokens, agent and version",
         Without(With(start, "AppAction", "Stop"),
                 {"LaunchParamsURL", "ServerTokens", "UserAgent", "ServerVersion"})},
        {"Uninstall", With(start, "AppAction", "Uninstall")},
        {"SetTivCookie", Without(With(start, "AppAction", "SetTivCookie"),
                                 {"LaunchParamsURL", "UserAgent", "ServerVersion"})},
        // A blank right before the closing quote would end the value early, so
        // the trailing white space here is a tab.
        {"version with white space around it", With(start, "ServerVersion", " 9.1.4\t")},
        {"AppId of 10 letters", With(start, "AppId", "abcdefghij")},
        {"welcome.cgi without query", With(start, "LaunchParamsURL", "/dana/welcome.cgi")},
        {"first .cgi judged", With(start, "LaunchParamsURL", "/x/rdremediate.cgi&y.cgi")},
        {"short digest", With(start, "SrvCertMd5", "aB9")},
        {"13-digit time stamp", With(start, "TimeStamp", "1234567890123")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectValidationPassed(Run(c.kv));
    }
}

TEST_F(CommandTest, CommandsThatFailValidation) {
    KeyValues start = ValidStartCommand(Host());
    struct Case {
        const char *name;
        KeyValues kv;
        const char *message;
    } cases[] = {
        {"lower-case action", With(start, "AppAction", "start"),
         "Invalid 'AppAction' present in the input = start"},
        {"unknown action", With(start, "AppAction", "Launch"),
         "Invalid 'AppAction' present in the input = Launch"},
        {"Start without tokens", Without(start, {"ServerTokens"}),
         "'ServerTokens' is not present in the input"},
        {"cookie command without host and tokens",
         Without(With(start, "AppAction", "SetTivCookie"), {"Host", "ServerTokens"}),
         "'Host' is not present in the input"},
        {"AppId with a digit", With(start, "AppId", "nlk2"),
         "'AppId' conatins unexpected character"},
        {"AppId of 11 letters", With(start, "AppId", "abcdefghijk"),
         "Invalid 'AppId' present in the input"},
        {"empty AppId", With(start, "AppId", ""), "Invalid 'AppId' present in the input"},
        {"Locale en_US", With(start, "Locale", "en_US"), "'Locale' conatins unexpected character"},
        {"Locale of 11", With(start, "Locale", "en-USAxxxxx"),
         "Invalid 'Locale' present in the input"},
        {"14-digit time stamp", With(start, "TimeStamp", "12345678901234"),
         "Invalid 'Timestamp' present in the input"},
        {"time stamp with a letter", With(start, "TimeStamp", "12345x"),
         "'Timestamp' conatins unexpected character"},
        {"version with a letter", With(start, "ServerVersion", "9.1a"),
         "'ServerVersion' conatins unexpected character"},
        {"digest with g", With(start, "SrvCertMd5", "0123456789abcdefg"),
         "'SrvCertMd5' conatins unexpected character"},
        {"digest of 33", With(start, "SrvCertMd5", std::string(33, 'a')),
         "Invalid 'SrvCertMd5' present in the input"},
        {"empty host", With(start, "Host", ""), "Invalid 'Host' present in the input"},
        {"tokens of 3073", With(start, "ServerTokens", std::string(3073, 'c')),
         "Invalid 'ServerTokens' present in the input"},
        {"page name case", With(start, "LaunchParamsURL", "/dana/Welcome.cgi"),
         "Invalid 'LaunchParamsURL' present in the input"},
        {"one-letter segment", With(start, "LaunchParamsURL", "/a?x=1"),
         "Invalid 'LaunchParamsURL' Invalid start position"},
        {"unknown page", With(start, "LaunchParamsURL", "/dana/other.cgi?x=1"),
         "Invalid 'LaunchParamsURL' present in the input"},
        {"no query and no cgi", With(start, "LaunchParamsURL", "/dana/home"),
         "Invalid 'LaunchParamsURL'. NO Qmark and No Cgi in LaunchURL"},
        {"no slash", With(start, "LaunchParamsURL", "wexlparams.cgi?x"),
         "Invalid 'LaunchParamsURL'. NO slash in LaunchURL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectValidationFailure(Run(c.kv), c.message);
    }
}

TEST_F(CommandTest, SplitShapes) {
    KeyValues start = ValidStartCommand(Host());
    // A key in another letter case is dropped with its value.
    std::string text = CommandText(start);
    std::string lower = text;
    // Replaces the 6 characters of "-AppId". The unknown key is dropped with its value, so AppId
    // counts as missing.
    lower.replace(lower.find("-AppId"), 6, "-appid");
    LauncherRun run = RunText(lower);
    EXPECT_TRUE(run.Has("Unknown key. Ignoring")) << run.log;
    ExpectValidationFailure(run, "'AppId' is not present in the input");

    // Text before the first key stops the split at once.
    LauncherRun stopped = RunText("x " + text);
    EXPECT_FALSE(stopped.Has("Key = ")) << stopped.log;
    ExpectValidationFailure(stopped, "Invalid 'AppAction' present in the input = ");

    // Bytes after a NUL are not split.
    std::string withNul = "-AppAction \"Start\"" + std::string(1, '\0') + " " + text;
    LauncherRun cut = RunText(withNul);
    ExpectValidationFailure(cut, "'AppId' is not present in the input");
}

TEST_F(CommandTest, BadBase64StopsWithoutDialog) {
    std::string encoded = EncodeCommand(ValidStartCommand(Host()));
    struct Case {
        std::string text;
        const char *reason;
    } cases[] = {
        {encoded.substr(0, encoded.size() - 1), "should be multiple of 4 bytes"},
        {"_" + encoded.substr(1), "Contains non-base64 character"},
        {encoded.substr(0, 20) + "\n" + encoded.substr(21), "Contains non-base64 character"},
    };
    for (const Case &c : cases) {
        LauncherRun run = RunMessage(c.text);
        EXPECT_EQ(run.process.status, 255);
        EXPECT_TRUE(run.Has(c.reason)) << run.log;
        // The log names only the length of the rejected text, never its content.
        EXPECT_TRUE(run.Has("Input param is not base64 compliant. [" +
                            std::to_string(c.text.size()) + " characters]"))
            << run.log;
        // Base64 failures stop before any dialog and before decoding.
        EXPECT_FALSE(run.Has("show message"));
        EXPECT_FALSE(run.Has("Decoded msg"));
    }
}

// The session cookie must not reach the log (nor standard error), neither
// itself nor as part of the base64 command, whatever the command's shape.
TEST_F(CommandTest, SessionCookieNeverLogged) {
    const std::string secret = "S3xu2rBnpv11oV99ftb";
    KeyValues start = ValidStartCommand(Host());
    std::string normal = CommandText(With(start, "ServerTokens", "DSID=" + secret));
    // The secret appears in both pieces of the cut value.
    std::string cutByHyphen =
        CommandText(With(start, "ServerTokens", "DSID=" + secret + " -x=" + secret));
    std::string twoSpaces =
        CommandText(Without(start, {"ServerTokens"})) + " -ServerTokens  \"DSID=" + secret + "\"";
    // The split drops a lower-case key, yet its value must still be kept out of the log.
    std::string lowerKey =
        CommandText(Without(start, {"ServerTokens"})) + " -servertokens \"" + secret + "\"";
    std::string twice = CommandText(With(start, "ServerTokens", "DSID=" + secret)) +
                        " -ServerTokens \"DSID=" + secret + "2\"";
    // -AppId takes "-ServerTokens" as its value, so the secret follows a key token that was
    // swallowed as a value.
    std::string keyAsValue = "-AppId -ServerTokens \"" + secret + "\" " +
                             CommandText(Without(start, {"ServerTokens", "AppId"}));
    std::string lastKey = CommandText(Without(start, {"ServerTokens"})) + " -ServerTokens \"" +
                          secret + "\" -Host \"h\"";
    struct Case {
        const char *name;
        std::string message;
    } cases[] = {
        {"normal", Base64(normal)},
        {"value cut by a hyphen", Base64(cutByHyphen)},
        {"two spaces", Base64(twoSpaces)},
        {"lower-case key", Base64(lowerKey)},
        {"given twice", Base64(twice)},
        {"key as value", Base64(keyAsValue)},
        {"followed by a key", Base64(lastKey)},
        {"not base64", "_" + Base64(normal).substr(1)},
        {"not a multiple of 4", Base64(normal) + "A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LauncherRun run = RunMessage(c.message);
        // Confirms the message was received and its log line written, so an empty log cannot pass.
        ASSERT_TRUE(run.Has("Message from Extension = [")) << run.log;
        EXPECT_EQ(run.log.find(secret), std::string::npos) << run.log;
        // The start of the base64 text must not appear either, since it encodes the cookie.
        EXPECT_EQ(run.log.find(c.message.substr(0, 40)), std::string::npos) << run.log;
        EXPECT_EQ(run.process.err.find(secret), std::string::npos);
    }
}

}  // namespace
