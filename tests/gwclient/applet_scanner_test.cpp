// The applet page scanner and the stores behind it: attribute forms, code
// base rewriting, repeated parameters, and the Parameter1 clean-up.
#include "gwclient/applet_scanner.h"
#include "gwclient/qxclient.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Param(QXClient &c, const char *name) {
    const char *v = static_cast<const char *>(c.appletParams.get(name));
    return v ? v : "<absent>";
}

TEST(AppletScanner, ReadNameBackward) {
    struct {
        const char *text;
        // The name is read backward from pos, skipping blanks just before "=", down to but not
        // including the index lower. In "xcode=", pos 4 is the last "e" and index 0 is the bound,
        // so "code" results; "code=" with pos 0 and lower 0 leaves nothing.
        int pos, lower;
        const char *name;
    } cases[] = {
        {"<applet code=", 11, 0, "code"},
        {"<applet code  =", 13, 0, "code"},         // spaces before "=" skipped
        {"<applet\ncode=", 11, 0, "applet\ncode"},  // a line break is taken
        {"xcode=", 4, 0, "code"},                   // the bound itself is never taken
        {"code=", 0, 0, ""},
    };
    for (auto &c : cases) {
        // Starts as "junk" to show that the result replaces the text in out rather than being
        // appended to it.
        QXStr out("junk");
        readNameBackward(c.text, c.pos, c.lower, out);
        EXPECT_STREQ(out.c_str(), c.name) << c.text;
    }
}

TEST(AppletScanner, ReadAttributeValue) {
    struct {
        const char *text;
        int upper;
        const char *value;
        int stop;
    } cases[] = {
        {"\"a b>c\" rest", -1, "a bc", 6},  // quoted: spaces kept, ">" dropped
        {"plain rest", -1, "plain", 5},
        {"  >bare>x", -1, "bare", 7},
        {"\"open", -1, "open", 5},  // ends with the text
        {"abcdef", 3, "abc", 3},    // the bound
        {"abc", 0, "", 0},
    };
    for (auto &c : cases) {
        QXStr out;
        EXPECT_EQ(readAttributeValue(c.text, 0, c.upper, out), c.stop) << c.text;
        EXPECT_STREQ(out.c_str(), c.value) << c.text;
    }
}

TEST(AppletScanner, TrimParameter1) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"x;startapp=C:\\\\\\\\a\\\\b.exe;startdir=C:\\\\\\\\dir;tail",
         "x;startapp=C:\\a\\b.exe;startdir=C:\\dir;tail"},
        {"startdir=D:\\\\x;rest", "startdir=D:\\x;rest"},
        // A part without ";" runs to the end of the value.
        {"p startapp=C:\\\\\\\\end", "p startapp=C:\\end"},
        {"nothing\\\\here", "nothing\\\\here"},
    };
    for (auto &c : cases) {
        QXStr v(c.in);
        trimParameter1(v);
        EXPECT_STREQ(v.c_str(), c.out) << c.in;
    }
    // "a", five backslashes, "b": each replacement is searched again at the same place, so five
    // become four, three, two, one, four replacements in all.
    QXStr t("a\\\\\\\\\\b");
    EXPECT_EQ(replaceAll(t, "\\\\", "\\"), 4);
    EXPECT_STREQ(t.c_str(), "a\\b");
}

// The in-place, one-pass replaceAll against the rule itself (search again
// at every replacement) on many small texts.
TEST(AppletScanner, ReplaceAllMatchesTheRule) {
    // The rule spelled out: after each replacement the search resumes at the same position, so a
    // match formed with the replaced text counts again, as long as it starts there or later.
    auto reference = [](std::string text, const std::string &from, const std::string &to) {
        int count = 0;
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            ++count;
        }
        return std::make_pair(text, count);
    };
    const char *pairs[][2] = {{"\\\\", "\\"},       {"PARAM NAME=", "param name="},
                              {"value=", "VALUE="}, {"ab", "b"},
                              {"aab", "ab"},        {"xy", ""}};
    const char alphabet[] = "\\abxy=";
    unsigned seed = 7;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // A fixed linear congruential generator seeded with 7 makes every run use the same 3000
        // texts; bits from 16 up give lengths 0 to 23.
        int len = (int)((seed = seed * 1103515245 + 12345) >> 16) % 24;
        for (int i = 0; i < len; ++i)
            text += alphabet[((seed = seed * 1103515245 + 12345) >> 16) % (sizeof alphabet - 1)];
        // The alphabet cannot spell "PARAM NAME=" or "value=", so every fifth text gets them
        // appended to give those pairs something to match.
        if (round % 5 == 0) text += "PARAM NAME=value=";
        for (auto &p : pairs) {
            auto want = reference(text, p[0], p[1]);
            QXStr got(text.c_str());
            EXPECT_EQ(replaceAll(got, p[0], p[1]), want.second) << text << " " << p[0];
            // Compared with the reported length, so any trailing bytes left after an in-place
            // shrink would show.
            EXPECT_EQ(std::string(got.c_str(), got.length()), want.first) << text << " " << p[0];
        }
    }
}

// Attributes written without blanks between them: each name is its own,
// not the whole tag read back to its start.
TEST(AppletPage, PackedAttributesKeepTheirNames) {
    QXClient c;
    QXHash *result = nullptr;
    // With no blank before "archive" or "codebase", reading each name backward from its "=" stops
    // at the preceding quote; the expected values show each attribute keeps its own name.
    ASSERT_EQ(c.parseAppletTags(QXStr("<applet code=\"A.class\"archive=\"a.jar\"codebase=\"/c/\">"
                                      "<param name=p value=v>"),
                                &result),
              0);
    EXPECT_STREQ(c.appletCode.c_str(), "A");
    EXPECT_STREQ(c.appletArchive.c_str(), "a.jar");
    EXPECT_STREQ(c.codebasePath.c_str(), "/c/");
    EXPECT_EQ(Param(c, "p"), "v");
}

TEST(AppletPage, AttributeFormsAndCodeBase) {
    const char *pages[] = {
        "<html><applet code=\"com.q.Main.class\" archive=\"a.jar,b.jar\" "
        "codebase=\"/dir/sub/,+CSCOE+/x\">\n<param name=\"p1\" value=\"v1\">",
        "<html><APPLET code=com.q.Main.class archive=a.jar,b.jar "
        "codebase=/dir/sub/,+CSCOE+/x><PARAM NAME=p1 VALUE=v1>",
        "<applet code = \"com.q.Main.class\" archive = a.jar,b.jar "
        "codebase = \"/dir/sub/,+CSCOE+/x\" >\n<param name = \"p1\" value = \"v1\">",
    };
    for (const char *page : pages) {
        QXClient c;
        // Preset cookies: the code base "/dir/sub/,+CSCOE+/x" gives codebasePath "/dir/sub/" and
        // codebaseUrl "/dir/sub/,QXID=ID1,QXDID=DID2+/", without the "x" after "+/".
        ASSERT_TRUE(c.qxidValue.assign("ID1"));
        ASSERT_TRUE(c.qxdidValue.assign("DID2"));
        QXHash *result = nullptr;
        ASSERT_EQ(c.parseAppletTags(QXStr(page), &result), 0) << page;
        EXPECT_STREQ(c.appletCode.c_str(), "com.q.Main") << page;
        EXPECT_EQ(Param(c, "code"), "com.q.Main.class");
        EXPECT_STREQ(c.appletArchive.c_str(), "a.jar,b.jar");
        EXPECT_STREQ(c.codebasePath.c_str(), "/dir/sub/");
        EXPECT_STREQ(c.codebaseUrl.c_str(), "/dir/sub/,QXID=ID1,QXDID=DID2+/");
        EXPECT_EQ(Param(c, "p1"), "v1");
    }
}

TEST(AppletPage, ScriptWrittenTagWinsAndQxidKept) {
    QXClient c;
    // A plain applet tag followed by one built in a script: the script's code and code base win. A
    // code base that already holds QXID is kept as it stands in codebaseUrl, while codebasePath
    // gains slashes, "dir" giving "/dir/".
    std::string page =
        "<applet code=Plain.class codebase=/plain/>\n<param name=a value=plain>\n"
        "<script>document.write('<' + 'applet code=\"Script.class\" "
        "codebase=\"dir,QXID=abc,QXDID=def+/\">');</script>\n"
        "<param name=\"a\" value=\"first\"><param name=\"a\" value=\"second\">";
    QXHash *result = nullptr;
    ASSERT_EQ(c.parseAppletTags(QXStr(page.c_str()), &result), 0);
    EXPECT_STREQ(c.appletCode.c_str(), "Script");
    EXPECT_STREQ(c.codebasePath.c_str(), "/dir/");
    EXPECT_STREQ(c.codebaseUrl.c_str(), "dir,QXID=abc,QXDID=def+/");
    EXPECT_EQ(Param(c, "a"), "second");  // the last one wins
}

TEST(AppletPage, MissingPieces) {
    struct {
        const char *page;
        int rc;
    } cases[] = {
        {"<html>no applet</html>", QXCLIENT_E_UNEXPECTED},
        {"<Applet code=X.class><param name=a value=b>", QXCLIENT_E_UNEXPECTED},
        {"<applet code=X.class></applet>", QXCLIENT_E_UNEXPECTED},
        {"<applet code=X><param name=a value=b>", 0},
    };
    for (auto &c : cases) {
        QXClient client;
        QXHash *r = nullptr;
        EXPECT_EQ(client.parseAppletTags(QXStr(c.page), &r), c.rc) << c.page;
    }
    QXClient client;
    // A null result pointer is refused as a parameter error.
    EXPECT_EQ(client.parseAppletTags(QXStr("<applet>"), nullptr), QXCLIENT_E_PARAMETER);
    QXHash *parsed = nullptr;  // only tested for null
    client.parseAppletTags(QXStr("<applet code=X><param name=a value=b>"), &parsed);
    EXPECT_STREQ(client.appletCode.c_str(), "X");  // kept, logged as lacking ".class"
    // A parameter without a value stops the scan; what was found stays.
    QXClient abrupt;
    EXPECT_EQ(abrupt.parseAppletTags(
                  QXStr("<applet code=Y.class><param name=a value=1><param name=b>"), &parsed),
              0);
    EXPECT_EQ(Param(abrupt, "a"), "1");
    EXPECT_EQ(Param(abrupt, "b"), "<absent>");
}

}  // namespace
