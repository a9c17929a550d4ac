// The launcher's completion of the applet parameters after a launch page
// fetch from nginx: its own zorvatel parameters, the code base refill, the
// launcher digest, and the parameter block of other applications.
#include "launcher/cmdline.h"
#include "launcher/linuxapplauncher.h"

#include <gtest/gtest.h>

#include <string>

#include "common/nginx_gateway.h"

using wexltest::NginxGateway;

namespace {

// Sixty-four hex characters placed in the QuorvelJavaLauncher parameter of every page built by
// Page; CompletesThePageParameters expects launcherDigest to carry them through unchanged.
const char kDigest[] = "0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000";

// Builds an applet page with the given code base, the launcher digest parameter and any extra
// parameter markup, which is inserted right before the closing tag.
std::string Page(const std::string &codebase, const std::string &extraParams) {
    return "<applet code=\"com.q.Main.class\" archive=\"a.jar\" codebase=\"" + codebase +
           "\">\n<param name=\"QuorvelJavaLauncher\" value=\"" + kDigest + "\">\n" + extraParams +
           "</applet>";
}

class LaunchParamsTest : public ::testing::Test {
protected:
    // Every page and the /s location must be written before start(). Each test then launches
    // through "/s?to=<page>", which sets the QXID and Z cookies and redirects to the page.
    static void SetUpTestSuite() {
        s_gw = new NginxGateway();
        ASSERT_TRUE(s_gw->ok()) << s_gw->error();
        // The launcher cuts this code base at its comma and puts the session cookie there, so
        // "/apps/dir/,+CSCOE+/x" becomes "/apps/dir/,QXID=qx9+/".
        s_gw->writeFile("p/plain.html", Page("/apps/dir/,+CSCOE+/x", ""));
        s_gw->writeFile("p/nocut.html", Page("apps", ""));
        s_gw->writeFile("p/hasqxid.html", Page("apps,QXID=old+/", ""));
        s_gw->writeFile("p/own.html", Page("/c/",
                                           "<param name=\"zorvatel-qxid\" value=\"page\">"
                                           "<param name=\"ZORVATEL-CERT-MD5\" value=\"pagemd5\">"
                                           "<param name=\"zorvatel-umbhost\" value=\"pagehost\">"));
        // Unquoted attributes and no closing applet tag; only the case of the launcher parameter's
        // name differs between this page and the next.
        s_gw->writeFile("p/upper.html",
                        "<applet code=X.class codebase=/c/><param name=\"QUORVELJAVALAUNCHER\" "
                        "value=\"UP\">");
        s_gw->writeFile("p/lower.html",
                        "<applet code=X.class codebase=/c/><param name=\"quorveljavalauncher\" "
                        "value=\"low\">");
        // Bare PARAM tags with no applet tag, read by the parameter block path for applications
        // other than Java ones.
        s_gw->writeFile("p/params.html",
                        "<PARAM NAME=\"a\" value=\"1\"><PARAM NAME=\"b\" value=\"2\">");
        s_gw->addLocation(
            "location = /s { add_header Set-Cookie \"QXID=qx9; path=/\"; "
            "add_header Set-Cookie \"Z=1; path=/\"; return 302 $arg_to; }");
        ASSERT_TRUE(s_gw->start()) << s_gw->error();
    }
    static void TearDownTestSuite() {
        delete s_gw;
        s_gw = nullptr;
    }

    // Appends each token name and then its value to m_cmd, and replaces any earlier launcher. The
    // returned reference stays valid only until the next call.
    LinuxAppLaucher &Launcher(const std::string &launchPath, const char *appId = "JGPM") {
        const std::pair<const char *, std::string> tokens[] = {
            {"Host", m_host},
            {"SrvCertMd5", s_gw->certMd5()},
            {"ServerTokens", "DSID=sess"},
            {"AppAction", "Start"},
            {"LaunchParamsURL", launchPath},
            {"AppId", appId},
            {"UserAgent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0"},
            {"Locale", "en-US"}};
        for (auto &t : tokens) {
            m_cmd.AddToken(t.first, true);
            m_cmd.AddToken(t.second.c_str(), false);
        }
        m_launcher.reset(new LinuxAppLaucher(false, &m_cmd));
        return *m_launcher;
    }
    // "<absent>" stands for both a null table and a missing key, so that EXPECT_EQ can compare
    // either case as a string.
    std::string Param(QXHash *t, const char *name) {
        const char *v = t ? static_cast<const char *>(t->get(name)) : nullptr;
        return v ? v : "<absent>";
    }

    static NginxGateway *s_gw;
    // Read when each fixture is constructed, which happens after SetUpTestSuite has created s_gw.
    std::string m_host = s_gw->host() + ":" + std::to_string(s_gw->port());
    CmdLine m_cmd;
    std::unique_ptr<LinuxAppLaucher> m_launcher;
};

NginxGateway *LaunchParamsTest::s_gw = nullptr;

TEST_F(LaunchParamsTest, CompletesThePageParameters) {
    LinuxAppLaucher &l = Launcher("/s?to=/p/plain.html");
    QXHash *t = nullptr;
    ASSERT_EQ(l.queryJavaAppLaunchParams(&t), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(l.launcherDigest.c_str(), kDigest);
    EXPECT_EQ(Param(t, "zorvatel-useragent"), "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0");
    EXPECT_EQ(Param(t, "BrowserType"), "firefox");
    EXPECT_EQ(Param(t, "zorvatel-archive"), "a.jar");
    EXPECT_EQ(Param(t, "zorvatel-umbhost"), m_host);
    // Comes from the QXID cookie set by the /s redirect, not from the page.
    EXPECT_EQ(Param(t, "zorvatel-qxid"), "QXID=qx9");
    EXPECT_EQ(Param(t, "zorvatel-cert-md5"), s_gw->certMd5());
    EXPECT_NE(Param(t, "zorvatel-wexl-cookie").find("DSID=sess"), std::string::npos);
    EXPECT_EQ(Param(t, "codebase"), "/apps/dir/,QXID=qx9+/");
    EXPECT_EQ(Param(t, "CODEBASE"), "/apps/dir/,QXID=qx9+/");
    EXPECT_EQ(Param(t, "zorvatel-code-base"), "https://" + m_host + "/apps/dir/,QXID=qx9+/");
}

TEST_F(LaunchParamsTest, CodeBaseForms) {
    struct {
        const char *page, *codebase, *full;
    } cases[] = {
        {"/p/nocut.html", "QXID=qx9+/", "/QXID=qx9+/"},
        {"/p/hasqxid.html", "apps,QXID=old+/", "/apps,QXID=old+/"},
    };
    for (auto &c : cases) {
        LinuxAppLaucher &l = Launcher(std::string("/s?to=") + c.page);
        QXHash *t = nullptr;
        ASSERT_EQ(l.queryJavaAppLaunchParams(&t), 0) << c.page;
        // With no comma in "apps", the whole value is replaced by "QXID=qx9+/", and the full URL
        // gains a leading "/". A code base that already holds QXID is kept as it is.
        EXPECT_EQ(Param(t, "codebase"), c.codebase) << c.page;
        EXPECT_EQ(Param(t, "zorvatel-code-base"), "https://" + m_host + c.full) << c.page;
    }
}

// A zorvatel-qxid value from the page is overwritten by the cookie, while the page's umbhost is
// kept. Because the page has ZORVATEL-CERT-MD5, no lowercase zorvatel-cert-md5 entry is added.
TEST_F(LaunchParamsTest, PageValuesKeptExceptQxid) {
    LinuxAppLaucher &l = Launcher("/s?to=/p/own.html");
    QXHash *t = nullptr;
    ASSERT_EQ(l.queryJavaAppLaunchParams(&t), 0);
    EXPECT_EQ(Param(t, "zorvatel-qxid"), "QXID=qx9");
    EXPECT_EQ(Param(t, "ZORVATEL-CERT-MD5"), "pagemd5");
    EXPECT_EQ(Param(t, "zorvatel-cert-md5"), "<absent>");
    EXPECT_EQ(Param(t, "zorvatel-umbhost"), "pagehost");
}

TEST_F(LaunchParamsTest, LauncherDigestNameForms) {
    QXHash *t = nullptr;
    // The all-uppercase parameter name is recognised, and its value "UP" becomes the digest.
    EXPECT_EQ(Launcher("/s?to=/p/upper.html").queryJavaAppLaunchParams(&t), 0);
    EXPECT_STREQ(m_launcher->launcherDigest.c_str(), "UP");
}

TEST_F(LaunchParamsTest, LowerCaseLauncherDigestIsMissing) {
    QXHash *t = nullptr;
    // The all-lowercase name is not recognised, so the result is QXCLIENT_NO_APPLET even though a
    // table is still returned.
    EXPECT_EQ(Launcher("/s?to=/p/lower.html").queryJavaAppLaunchParams(&t), QXCLIENT_NO_APPLET);
    EXPECT_NE(t, nullptr);
}

TEST_F(LaunchParamsTest, ParameterBlockOfOtherApplications) {
    // The page is fetched directly rather than through the /s redirect, so no QXID cookie is set.
    LinuxAppLaucher &l = Launcher("/p/params.html", "nlk");
    l.bFromExtension = true;
    QXStr block;
    ASSERT_TRUE(l.queryAppLaunchParams(block));
    std::string b = block.c_str();
    EXPECT_NE(b.find("a=1\n"), std::string::npos);
    EXPECT_NE(b.find("b=2\n"), std::string::npos);
    EXPECT_NE(b.find("UserAgent=Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0\n"),
              std::string::npos);
    EXPECT_NE(b.find("BrowserExt=true\n"), std::string::npos);
    EXPECT_NE(b.find("Cookies=DSID=sess\n"), std::string::npos);
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b.substr(b.size() - 2), "\n\n");
    // The block follows the table's iteration order.
    std::string expected;
    // The block must be exactly the appletParams entries as key=value lines plus a closing empty
    // line. This shows that UserAgent, BrowserExt and Cookies are stored in that table and not
    // only written to the block.
    for (QXHash::Entry *e = l.appletParams.first(); e; e = l.appletParams.next(e))
        expected += std::string(QXHash::entryKey(e)) + "=" +
                    static_cast<const char *>(QXHash::entryValue(e)) + "\n";
    EXPECT_EQ(b, expected + "\n");
}

}  // namespace
