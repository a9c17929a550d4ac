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
    QXStr t("a\\\\\\\\\\b");
    EXPECT_EQ(replaceAll(t, "\\\\", "\\"), 4);
    EXPECT_STREQ(t.c_str(), "a\\b");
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
        c.qxidValue.assign("ID1");
        c.qxdidValue.assign("DID2");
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
