// Launch page fetches against nginx: redirects that set the QXID and QXDID
// cookies, pages without an applet, the redirect limit, and the parameter
// page of non-Java applications.
#include "gwclient/qxclient.h"

#include <gtest/gtest.h>

#include <string>

#include "common/net.h"
#include "common/nginx_gateway.h"

using wexltest::NginxGateway;

namespace {

// The code base's first part before the comma becomes codebasePath; the part after it is rebuilt
// with the session cookies, as the first test shows. The upper-case PARAM with a spaced value
// checks that tag names match in either case while parameter names keep theirs.
const char kAppletPage[] =
    "<html><body><applet code=\"com.q.Main.class\" archive=\"a.jar,b.jar\" "
    "codebase=\"/dana-cached/apps/,+CSCOE+/\">\n"
    "<param name=\"p1\" value=\"v1\"><PARAM NAME=\"P2\" VALUE=\"v 2\">\n</applet></body></html>";

// The same applet written the ways gateways write it; each must give the same
// class, archive, code base and parameters.
const struct {
    // Label shown through SCOPED_TRACE when a form fails.
    const char *what;
    const char *page;
} kPageForms[] = {
    {"quoted",
     "<applet code=\"com.q.Main.class\" archive=\"a.jar,b.jar\" "
     "codebase=\"/dir/,+CSCOE+/x\">\n<param name=\"p1\" value=\"v1\">"},
    {"bare, upper case",
     "<APPLET code=com.q.Main.class archive=a.jar,b.jar "
     "codebase=/dir/,+CSCOE+/x><PARAM NAME=p1 VALUE=v1>"},
    {"spaces round =",
     "<applet code = \"com.q.Main.class\" archive = a.jar,b.jar "
     "codebase = \"/dir/,+CSCOE+/x\" >\n<param name = \"p1\" value = \"v1\">"},
    {"script-written after a plain one",
     "<applet code=Other.class archive=o.jar codebase=/other/><param name=p1 value=plain>\n"
     "<script>document.write('<' + 'applet code=\"com.q.Main.class\" archive=\"a.jar,b.jar\" "
     "codebase=\"/dir/,+CSCOE+/x\">');</script><param name=\"p1\" value=\"v1\">"},
};

class AppletFetchTest : public ::testing::Test {
protected:
    // One gateway serves the whole suite; every file and location has to be written before
    // start(), which is why start() comes last.
    static void SetUpTestSuite() {
        s_gw = new NginxGateway();
        ASSERT_TRUE(s_gw->ok()) << s_gw->error();
        s_gw->writeFile("launch/page.html", kAppletPage);
        s_gw->writeFile("launch/noapplet.html", "<html>nothing to run</html>");
        // The C++ literal puts four backslashes into the page; the parameter test expects one
        // after the client's Parameter1 clean-up. "n" given twice checks that the later value
        // wins.
        s_gw->writeFile("launch/params.html",
                        "<PARAM NAME=\"Parameter1\" value=\"x;startapp=C:\\\\\\\\a.exe;\">\n"
                        "<PARAM NAME=\"locale\" value=\"fr\"><PARAM NAME=\"n\" value=\"1\">"
                        "<PARAM NAME=\"n\" value=\"2\">");
        // Only lower-case param tags: the parameter test expects this page to fail.
        s_gw->writeFile("launch/lower.html", "<param name=\"a\" value=\"b\">");
        for (size_t i = 0; i < sizeof kPageForms / sizeof kPageForms[0]; ++i)
            s_gw->writeFile("forms/" + std::to_string(i) + ".html", kPageForms[i].page);
        // The jar yields DSID, QXID, QXDID: QXID is followed by ";" and is
        // taken; QXDID, last, runs to the end of the text.
        s_gw->addLocation(
            "location = /start { add_header Set-Cookie \"QXID=id123; path=/\"; "
            "add_header Set-Cookie \"QXDID=did456; path=/\"; return 302 /launch/page.html; }");
        // QXID as the last cookie: no ";" after its value, so it is not taken.
        s_gw->addLocation(
            "location = /start-last { add_header Set-Cookie \"QXID=i2; path=/\"; "
            "return 302 /launch/page.html; }");
        // The test fetches /loop1 and expects the chain to exceed the client's redirect limit.
        s_gw->addRedirectChain("/loop", 5, "/launch/page.html");
        ASSERT_TRUE(s_gw->start()) << s_gw->error();
    }
    static void TearDownTestSuite() {
        delete s_gw;
        s_gw = nullptr;
    }
    // Each test gets a fresh client pinned to the gateway's certificate by MD5 thumbprint and
    // carrying the DSID session cookie; m_host ("host:port") is what the queries pass as their
    // host argument.
    void SetUp() override {
        std::string url = "https://" + s_gw->host() + ":" + std::to_string(s_gw->port());
        m_host = s_gw->host() + ":" + std::to_string(s_gw->port());
        m_client.setURL(url.c_str());
        m_client.setCertificateMode(QXCLIENT_CERT_THUMBPRINT);
        m_client.setServerCertificateDigest(s_gw->certMd5().c_str());
        m_client.setCookieText("DSID=session");
    }
    // Returns 0 on success or a QXCLIENT_ code; on success *table is set.
    int FetchJava(const char *path, QXHash **table) {
        return m_client.queryJavaAppletParams(QXStr("JGPM"), QXStr(path), QXStr(m_host.c_str()),
                                              table);
    }
    // A missing parameter reads as "<absent>", so failure messages tell it apart from an empty
    // value.
    std::string Param(const char *name) {
        const char *v = static_cast<const char *>(m_client.appletParams.get(name));
        return v ? v : "<absent>";
    }

    static NginxGateway *s_gw;
    QXClient m_client;
    std::string m_host;
};

// Null outside the suite; SetUpTestSuite creates and TearDownTestSuite deletes it.
NginxGateway *AppletFetchTest::s_gw = nullptr;

TEST_F(AppletFetchTest, RedirectSetsSessionCookiesAndPageIsParsed) {
    QXHash *table = nullptr;
    ASSERT_EQ(FetchJava("/start", &table), 0);
    // The table handed back is the client's own appletParams, not a separate copy.
    EXPECT_EQ(table, &m_client.appletParams);
    EXPECT_STREQ(m_client.qxidValue.c_str(), "id123");
    EXPECT_STREQ(m_client.qxdidValue.c_str(), "did456");
    EXPECT_NE(m_client.pageCookies.find("DSID=session"), -1);
    EXPECT_NE(m_client.pageCookies.find("QXID=id123"), -1);
    EXPECT_STREQ(m_client.appletCode.c_str(), "com.q.Main");
    EXPECT_STREQ(m_client.appletArchive.c_str(), "a.jar,b.jar");
    // ".class" is dropped from the code, and the code base's second part is rebuilt around QXID
    // and QXDID as taken from the redirect's cookies.
    EXPECT_STREQ(m_client.codebasePath.c_str(), "/dana-cached/apps/");
    EXPECT_STREQ(m_client.codebaseUrl.c_str(), "/dana-cached/apps/,QXID=id123,QXDID=did456+/");
    EXPECT_EQ(Param("p1"), "v1");
    EXPECT_EQ(Param("P2"), "v 2");
    // The page request carried the session cookie and the redirect's cookies.
    auto log = s_gw->waitForAccessLog(2);
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log.back().cookie.find("QXID=id123"), std::string::npos) << log.back().cookie;
    EXPECT_NE(log.back().cookie.find("DSID=session"), std::string::npos);
}

TEST_F(AppletFetchTest, PageForms) {
    for (size_t i = 0; i < sizeof kPageForms / sizeof kPageForms[0]; ++i) {
        SCOPED_TRACE(kPageForms[i].what);
        // A fresh client per form keeps one form's results from carrying over. With no redirect to
        // set cookies, QXID and QXDID are preset to "I" and "D", giving codebaseUrl
        // "/dir/,QXID=I,QXDID=D+/".
        QXClient client;
        client.setURL(("https://" + m_host).c_str());
        client.setCertificateMode(QXCLIENT_CERT_THUMBPRINT);
        client.setServerCertificateDigest(s_gw->certMd5().c_str());
        client.setCookieText("DSID=session");
        ASSERT_TRUE(client.qxidValue.assign("I"));
        ASSERT_TRUE(client.qxdidValue.assign("D"));
        QXHash *table = nullptr;
        std::string path = "/forms/" + std::to_string(i) + ".html";
        ASSERT_EQ(client.queryJavaAppletParams(QXStr("JGPM"), QXStr(path.c_str()),
                                               QXStr(m_host.c_str()), &table),
                  0);
        EXPECT_STREQ(client.appletCode.c_str(), "com.q.Main");
        // The table keeps the raw code attribute with ".class", while appletCode drops it.
        EXPECT_STREQ(static_cast<const char *>(table->get("code")), "com.q.Main.class");
        EXPECT_STREQ(client.appletArchive.c_str(), "a.jar,b.jar");
        EXPECT_STREQ(client.codebasePath.c_str(), "/dir/");
        EXPECT_STREQ(client.codebaseUrl.c_str(), "/dir/,QXID=I,QXDID=D+/");
        EXPECT_STREQ(static_cast<const char *>(table->get("p1")), "v1");
    }
}

TEST_F(AppletFetchTest, QxidAsLastCookieIsNotTaken) {
    // Preset so that an unchanged value proves the last cookie's QXID was not taken.
    ASSERT_TRUE(m_client.qxidValue.assign("before"));
    QXHash *table = nullptr;
    ASSERT_EQ(FetchJava("/start-last", &table), 0);
    // The jar's iteration order puts QXID after DSID: it ends the text.
    EXPECT_STREQ(m_client.cookieText.c_str(), "DSID=session; QXID=i2");
    EXPECT_STREQ(m_client.qxidValue.c_str(), "before");
}

TEST_F(AppletFetchTest, FailuresAndTheirCodes) {
    QXHash *table = nullptr;
    // Each failure has its own code: a page without an applet, too many redirects, a missing page
    // and a null table pointer.
    EXPECT_EQ(FetchJava("/launch/noapplet.html", &table), QXCLIENT_NO_APPLET);
    EXPECT_EQ(FetchJava("/loop1", &table), QXCLIENT_E_CONNECTION);  // fifth 302
    EXPECT_EQ(FetchJava("/launch/absent.html", &table), QXCLIENT_E_CONNECTION);
    EXPECT_EQ(FetchJava("/start", nullptr), QXCLIENT_E_PARAMETER);
    m_client.setCookieText("");
    EXPECT_EQ(FetchJava("/start", &table), QXCLIENT_E_CONNECTION);  // a cookie text is required
}

TEST_F(AppletFetchTest, ParameterPageOfOtherApplications) {
    // Set before the query so that the client's locale replaces the page's "fr".
    m_client.setLocale("de");
    QXHash *table = nullptr;
    ASSERT_EQ(m_client.queryAppParams(QXStr("nlk"), QXStr("/launch/params.html"),
                                      QXStr(m_host.c_str()), &table),
              0);
    // host, Url and Cookies come from the client's own settings and the request, not from the
    // page.
    EXPECT_EQ(Param("host"), "https://" + m_host);
    EXPECT_EQ(Param("Url"), "https://" + m_host + "/launch/params.html");
    EXPECT_EQ(Param("Cookies"), "DSID=session");
    EXPECT_EQ(Param("Parameter1"), "x;startapp=C:\\a.exe;");
    EXPECT_EQ(Param("locale"), "de");  // the client's locale replaces the page's
    EXPECT_EQ(Param("n"), "2");
    // The page whose parameters are only in lower-case tags fails as a connection error.
    EXPECT_EQ(m_client.queryAppParams(QXStr("nlk"), QXStr("/launch/lower.html"),
                                      QXStr(m_host.c_str()), &table),
              QXCLIENT_E_CONNECTION);
}

TEST_F(AppletFetchTest, ConnectionTest) {
    EXPECT_EQ(m_client.testServerConnection(), 0);
    // A fresh client pointed at a loopback port that refuses connections; the fixture's client is
    // checked against the live gateway first.
    wexltest::RefusingLoopbackPort closed;
    QXClient other;
    other.setURL(("https://127.0.0.1:" + std::to_string(closed.port())).c_str());
    EXPECT_EQ(other.testServerConnection(), QXCLIENT_E_CONNECTION);
}

}  // namespace
