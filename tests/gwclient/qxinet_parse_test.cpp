// Parsers of the HTTP client facade without a peer: gateway URLs and
// Set-Cookie header values.
#include "gwclient/qxinet.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char *text;
    int kind;
    const char *host;
    int port;
    const char *path;
    const char *last;
};

TEST(QXURL, ParsesTable) {
    const UrlCase cases[] = {
        {"https://gw/zarn/x", 2, "gw", 443, "/zarn/x", "x"},
        {"https://[::1]:8443/", 2, "::1", 8443, "/", ""},
        {"https://[::1]/a/b", 2, "::1", 443, "/a/b", "b"},
        {"https://[fe80::1%25eth0]:99/p", 2, "fe80::1%25eth0", 99, "/p", "p"},
        // No "://": taken as HTTPS, the authority starts at the beginning.
        {"gw.example/zarn", 2, "gw.example", 443, "/zarn", "zarn"},
        {"127.0.0.1:8443", 2, "127.0.0.1", 8443, "/", ""},
        {"HTTP://Host:8080", 1, "Host", 8080, "/", "Host:8080"},
        {"http://h", 1, "h", 80, "/", "h"},
        {"ftp://h/f", 2, "h", 443, "/f", "f"},
        {"", 2, "", 443, "/", ""},
        // Malformed authorities keep their text.
        {"https://[fe80::1/x", 2, "[fe80::1", 443, "/x", "x"},
        {"https://h:/x", 2, "h:", 443, "/x", "x"},
        {"https://[::1]:/", 2, "::1", 443, "/", ""},
        {"https://gw/a?b=/c", 2, "gw", 443, "/a?b=/c", "c"},
    };
    for (const UrlCase &c : cases) {
        // All rows share these EXPECT lines, so the trace labels any failure with the input text
        // of its row.
        SCOPED_TRACE(c.text);
        QXURL url(c.text);
        EXPECT_STREQ(url.text().c_str(), c.text);
        EXPECT_EQ(url.schemeKind(), c.kind);
        EXPECT_STREQ(url.host().c_str(), c.host);
        EXPECT_EQ(url.port(), c.port);
        EXPECT_STREQ(url.path().c_str(), c.path);
        EXPECT_STREQ(url.lastSegment().c_str(), c.last);
    }
}

// A QXURL built without text answers the same parts as the empty-string row of the table.
TEST(QXURL, EmptyConstructionIsHttpsRoot) {
    QXURL url;
    EXPECT_EQ(url.schemeKind(), QXURL_SCHEME_HTTPS);
    EXPECT_EQ(url.port(), 443);
    EXPECT_STREQ(url.path().c_str(), "/");
    EXPECT_TRUE(url.host().isEmpty());
}

TEST(QXURL, ReparsesAndKeepsAnEarlierPort) {
    QXURL url("https://a:8443/one");
    url.setText("https://b/two");
    EXPECT_STREQ(url.host().c_str(), "b");
    EXPECT_STREQ(url.path().c_str(), "/two");
    EXPECT_EQ(url.port(), 8443);
    url.setText("https://c:9000/");
    EXPECT_EQ(url.port(), 9000);
    // A null text is accepted and read as an empty one, so the path goes back to "/".
    url.setText(nullptr);
    EXPECT_STREQ(url.text().c_str(), "");
    EXPECT_STREQ(url.path().c_str(), "/");
}

// This is one row of the Set-Cookie table: the header value, and the fields QXInetParseSetCookie
// is expected to leave in the cookie.
struct CookieCase {
    const char *header;
    const char *name;
    const char *value;
    const char *path;
    const char *expires;
    bool secure;
};

// The value is everything after the first '=', so "a=b=c" keeps "b=c". A header without '='
// becomes all value with an empty name. A trailing ';' and an empty "path=" are both accepted.
TEST(SetCookie, ParsesTable) {
    const CookieCase cases[] = {
        {"QXID=abc; path=/; secure", "QXID", "abc", "/", "", true},
        {"a=b", "a", "b", "", "", false},
        {"a=b; expires=Wed, 21 Oct 2026 07:28:00 GMT; path=/zarn", "a", "b", "/zarn",
         "Wed, 21 Oct 2026 07:28:00 GMT", false},
        {"a=b=c; path=/p;", "a", "b=c", "/p", "", false},
        {"a=; path=", "a", "", "", "", false},
        {"novalue", "", "novalue", "", "", false},
        // Attribute names are matched as written.
        {"a=b;secure", "a", "b", "", "", false},
        {"a=b; Path=/x; Secure", "a", "b", "", "", false},
        {"a=b; secure; path=/s", "a", "b", "/s", "", true},
        {"", "", "", "", "", false},
    };
    for (const CookieCase &c : cases) {
        SCOPED_TRACE(c.header);
        QXCookie cookie;
        // The fields are seeded with "stale" and secure is set to true first. The rows that expect
        // an empty path, an empty expires or secure false then show that the parser clears fields
        // the header does not name.
        ASSERT_TRUE(cookie.path.assign("stale"));
        ASSERT_TRUE(cookie.expires.assign("stale"));
        cookie.secure = true;
        // Parsing succeeds for every row, the empty header included.
        ASSERT_TRUE(QXInetParseSetCookie(c.header, cookie));
        EXPECT_STREQ(cookie.name.c_str(), c.name);
        EXPECT_STREQ(cookie.value.c_str(), c.value);
        EXPECT_STREQ(cookie.path.c_str(), c.path);
        EXPECT_STREQ(cookie.expires.c_str(), c.expires);
        EXPECT_EQ(cookie.secure, c.secure);
    }
}

}  // namespace
