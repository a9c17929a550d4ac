// The response head reader's pure parts: finding the end of the head (both
// terminators, no empty head at the start) and parsing the status line and
// header lines, including the odd spacings servers send.
#include "gwclient/http_request.h"

#include "support/str.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The one rule for Content-Length, shared by answers and the proxy's
// CONNECT answer: 0 .. INT_MAX, anything else is an unknown length.
TEST(ContentLength, RangeAndForms) {
    struct {
        const char *text;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},
        {"536870912", true, 536870912},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"4294967296", false, 0},
        {"-1", false, 0},
        {"", false, 0},
        {"abc", false, 0},
    };
    for (auto &c : cases) {
        int v = -7;
        EXPECT_EQ(parse_content_length(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(HttpHeadEnd, FindsBothTerminatorsAndSkipsEmptyHeads) {
    struct Case {
        std::string bytes;
        int end;
        int terminator;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 21, 4},
        {"HTTP/1.1 200 OK\nA: b\n\nbody", 20, 2},
        // A lone "\n" inside the head is part of a line, not its end.
        {"HTTP/1.1 200 OK\r\nA: b\nc\r\n\r\n", 23, 4},
        // Mixed: "\r\n" then a bare "\n" still ends the head at the bare pair.
        {"HTTP/1.0 200 OK\r\n\nX", 16, 2},
        // Nothing before the blank line is not a head: search goes on.
        {"\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 19, 4},
        {"\n\nHTTP/1.1 200 OK\n\n", 17, 2},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r", -1, 0},
        {"", -1, 0},
    };
    for (const Case &c : cases) {
        int term = 0;
        int end =
            QXHTTPRequester::find_head_end(c.bytes.data(), static_cast<int>(c.bytes.size()), &term);
        EXPECT_EQ(c.end, end) << c.bytes;
        if (c.end >= 0) {
            EXPECT_EQ(c.terminator, term) << c.bytes;
        }
    }
    // Never reads past the given length, even when the buffer goes on.
    const char longer[] = "HTTP/1.1 200 OK\r\n\r\n";
    EXPECT_EQ(-1, QXHTTPRequester::find_head_end(longer, 17, nullptr));
    EXPECT_EQ(-1, QXHTTPRequester::find_head_end(nullptr, 10, nullptr));
}

int StatusOf(const std::string &head, bool *http11 = nullptr) {
    QXHTTPRequester r;
    std::string copy = head;
    r.parse_head(&copy[0], static_cast<int>(copy.size()));
    if (http11) *http11 = r.isHTTP11;
    return r.statusCode;
}

TEST(HttpHeadParse, StatusLine) {
    struct Case {
        std::string head;
        int status;
        bool http11;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200, true},
        {"HTTP/1.0 302 Found\r\nLocation: /x", 302, false},
        {"HTTP/1.1   204 \t No Content", 204, true},
        {"HTTP/1.1 404\r\nA: b", 404, true},  // no reason phrase, "\r" ends the code
        {"HTTP/1.1 404\nA: b", 404, true},    // no reason phrase, the line ends the code
        {"HTTP/1.1 200", 200, true},          // a proxy's head of the status line alone
        {"HTTP/1.1 200 Connection established", 200, true},
        {"HTTP/1.1 123456789 X", 123456789, true},  // nine digits are read
        {"HTTP/1.1 1234567890 X", 0, true},         // ten are not
        {"HTTP/1.1", 0, true},
        {"HTTP/1.10 200 OK", 200, true},  // only the first 8 characters count
        {"http/1.1 200 OK", 200, false},
        {"garbage", 0, false},
    };
    for (const Case &c : cases) {
        bool http11 = !c.http11;
        EXPECT_EQ(c.status, StatusOf(c.head, &http11)) << c.head;
        EXPECT_EQ(c.http11, http11) << c.head;
    }
}

TEST(HttpHeadParse, HeaderLines) {
    QXHTTPRequester r;
    std::string head =
        "HTTP/1.1 200 OK\r\n"
        "X-Y : v  \r\n"
        "  Lead:\tx\r\n"
        "NoColon\r\n"
        "Time: 12:30:00\r\n"
        "Set-Cookie: a=1; path=/\r\n"
        "Empty:\r\n"
        "set-cookie: b=2\r\n"
        "Tab\t: t\r\n"
        "Last: end";
    ASSERT_EQ(0, r.parse_head(&head[0], static_cast<int>(head.size())));
    EXPECT_EQ(200, r.statusCode);
    EXPECT_STREQ("v", r.get_response_header("X-Y"));
    EXPECT_STREQ("x", r.get_response_header("lead"));
    EXPECT_STREQ("", r.get_response_header("NoColon"));
    EXPECT_STREQ("12:30:00", r.get_response_header("TIME"));
    EXPECT_STREQ("", r.get_response_header("Empty"));
    // The name is trimmed only when a space stands right before the colon.
    EXPECT_STREQ("t", r.get_response_header("Tab\t"));
    EXPECT_STREQ("end", r.get_response_header("Last"));
    EXPECT_EQ(nullptr, r.get_response_header("Missing"));

    // Duplicates are kept in arrival order; the single getter answers the first.
    EXPECT_STREQ("a=1; path=/", r.get_response_header("Set-Cookie"));
    const char *values[4] = {};
    ASSERT_EQ(2, r.get_response_header_values("SET-COOKIE", values, 4));
    EXPECT_STREQ("a=1; path=/", values[0]);
    EXPECT_STREQ("b=2", values[1]);
    EXPECT_EQ(1, r.get_response_header_values("Set-Cookie", values, 1));
    EXPECT_EQ(0, r.get_response_header_values("Set-Cookie", values, 0));
}

TEST(HttpHeadParse, BareLineFeedHead) {
    QXHTTPRequester r;
    std::string head = "HTTP/1.0 301 Moved\nLocation: https://gw/x \nContent-Length: 0";
    ASSERT_EQ(0, r.parse_head(&head[0], static_cast<int>(head.size())));
    EXPECT_EQ(301, r.statusCode);
    EXPECT_FALSE(r.isHTTP11);
    EXPECT_STREQ("https://gw/x", r.get_response_header("Location"));
    EXPECT_STREQ("0", r.get_response_header("Content-Length"));
}

TEST(HttpRequesterMisuse, ReportedWithoutTouchingTheConnection) {
    // A connection that was never opened: any use of it would show.
    QXHTTPConnection conn(nullptr, 0, "gw", nullptr, 0);
    for (int state : {QXREQ_SENT, QXREQ_READING_BODY}) {
        QXHTTPRequester r;
        r.set_method("GET");
        r.set_uri("/");
        r.m_state = state;
        int code = -1;
        EXPECT_EQ(QXHTTP_ERROR, r.do_request(&conn, nullptr));
        EXPECT_EQ(QXHTTP_ERR_MISUSE, r.get_error(&code));
        EXPECT_EQ(0, code);
        EXPECT_EQ(state, r.m_state);
    }
    // No method or URI: refused before anything is formatted or sent.
    QXHTTPRequester r;
    r.noConnect = true;
    r.set_uri("/");
    EXPECT_EQ(QXHTTP_ERROR, r.do_request(&conn, nullptr));
    EXPECT_EQ(QXHTTP_ERR_MISUSE, r.get_error(nullptr));
    EXPECT_EQ(0u, r.request_length());
    EXPECT_EQ(-1, conn.get_socket());
    // Reading a head or body before the request went out is refused too.
    QXStr body;
    EXPECT_EQ(QXHTTP_ERROR, r.get_response_headers(&conn, 0));
    EXPECT_EQ(QXHTTP_ERROR, r.get_response_body(&conn, &body, 1));
}

// Empty pieces of a request are written as they are, from the very first
// byte of the buffer on.
TEST(HttpRequestFormat, EmptyPiecesAreWrittenAsTheyAre) {
    QXHTTPConnection conn(nullptr, 0, "gw", nullptr, 0);  // never opened: the send fails
    QXHTTPRequester r;
    r.noConnect = true;
    r.set_method("");
    r.set_uri("");
    r.add_request_header("X", "");
    r.add_cookie("", "");
    EXPECT_EQ(QXHTTP_ERROR, r.do_request(&conn, ""));
    EXPECT_EQ(QXHTTP_ERR_CONNECTION, r.get_error(nullptr));
    EXPECT_EQ(QXREQ_IDLE, r.m_state);
    EXPECT_EQ(std::string("  HTTP/1.0\r\nX: \r\nCookie: =\r\n\r\n"),
              std::string(r.request_bytes(), r.request_length()));
}

}  // namespace
