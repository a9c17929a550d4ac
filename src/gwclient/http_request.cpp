// HTTP request and response engine: request formatting and sending, the
// response head reader and parser, keep-alive decision, and body reading,
// all as resumable steps over a QXHTTPConnection.
#include "gwclient/http_request.h"

#include "support/clock.h"
#include "support/log.h"
#include "support/str.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <initializer_list>

namespace {

const char kModule[] = "http";

// kReadChunk is the most one receive asks for, both into the stack chunk and as the free room made
// in the response buffer; kMinBuffer is the floor for the first allocation of either byte buffer.
enum {
    kReadChunk = 8192,
    kMinBuffer = 1024,
    // A head larger than this is not an HTTP answer we can use; refusing it
    // bounds the memory a misbehaving server can make us spend.
    kMaxHeadBytes = 256 * 1024,
    // Room made for a body before its bytes arrive: the announced length is
    // the peer's word, so only this much is taken on trust; the buffer then
    // grows geometrically with what really arrives.
    kMaxReserve = 4 * 1024 * 1024,
};

// Largest body one response may carry: a QXStr holds at most 2 GiB, and the
// launcher's downloads are far smaller.
const long kMaxBody = 1L << 30;

// The pair and both texts are taken with malloc, not from the pool, so each pair must be released
// with free_pair; on any failure everything made so far is released and null is answered.
NameValue *make_pair(const char *name, size_t nameLen, const char *value, size_t valueLen) {
    NameValue *nv = static_cast<NameValue *>(malloc(sizeof(NameValue)));
    if (!nv) return nullptr;
    nv->name = QXUtilCopyBytes(name, nameLen);
    nv->value = QXUtilCopyBytes(value, valueLen);
    // free(nullptr) does nothing, so whichever copy failed can be freed along with the one that
    // succeeded.
    if (!nv->name || !nv->value) {
        free(nv->name);
        free(nv->value);
        free(nv);
        return nullptr;
    }
    return nv;
}

// Null is accepted so a caller can pass the result of a failed make_pair without checking it.
void free_pair(NameValue *nv) {
    if (!nv) return;
    free(nv->name);
    free(nv->value);
    free(nv);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// True when the text may stand in a request line or header: no control
// character (a CR or LF would end the line and start another header), with
// the tab allowed where `tabOk` (header values).
bool safe_in_request(const char *text, bool tabOk) {
    // An unset part (a raw line or the version, both null by default) adds nothing to the request
    // and so cannot break a line.
    if (!text) return true;
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p)
        if ((*p < 0x20 && !(tabOk && *p == '\t')) || *p == 0x7f) return false;
    return true;
}

// Geometric growth of a byte buffer: twice (length + needed), at least 1024.
bool grow_buffer(char *&buf, size_t &cap, size_t len, size_t needed) {
    // Worked example: len 1000, needed 8192 gives want 18384; len 0, needed 5 gives 10, raised to
    // 1024. If the doubling wraps around, want ends up below len + needed and the call refuses.
    if (len + needed <= cap) return true;
    size_t want = 2 * (len + needed);
    if (want < kMinBuffer) want = kMinBuffer;
    if (want < len + needed) return false;  // overflow
    // realloc of a null buffer allocates, so the first append needs no separate setup; on failure
    // the old block is untouched and still owned by the caller.
    char *p = static_cast<char *>(realloc(buf, want));
    if (!p) return false;
    buf = p;
    cap = want;
    return true;
}

}  // namespace

// Without a pool the requester makes and owns one, deleted in the destructor. The lists use the
// pool for their nodes, but the pairs they point at are malloc'd and freed by clear_list.
QXHTTPRequester::QXHTTPRequester(QXUtilMemPool *pool) : m_pool(pool) {
    if (!m_pool) {
        m_pool = new QXUtilMemPool();
        m_ownsPool = true;
    }
    m_requestHeaders = new QXList(m_pool);
    m_responseHeaders = new QXList(m_pool);
    m_cookies = new QXList(m_pool);
}

// The pairs are freed before their lists are deleted, because only the lists can reach them. The
// pool is deleted last, after every list that uses it.
QXHTTPRequester::~QXHTTPRequester() {
    clear_list(m_requestHeaders);
    clear_list(m_responseHeaders);
    clear_list(m_cookies);
    delete m_requestHeaders;
    delete m_responseHeaders;
    delete m_cookies;
    free(m_method);
    free(m_uri);
    free(m_version);
    free(m_rawLine1);
    free(m_rawLine2);
    free(m_reqBuf);
    free(m_respBuf);
    if (m_ownsPool) delete m_pool;
}

// The list is walked first and emptied afterwards, since the nodes are the only path to the pairs
// that must be freed.
void QXHTTPRequester::clear_list(QXList *list) {
    for (QXList::Node *n = list->head(); n; n = QXList::nodeNext(n))
        free_pair(static_cast<NameValue *>(QXList::nodeData(n)));
    list->clear();
}

// The copy is made before the old text is freed, so a failed copy leaves the slot as it was
// (answer 1), and a text taken from the slot itself is still readable. A null text empties the
// slot.
int QXHTTPRequester::set_text(char **slot, const char *text) {
    char *copy = nullptr;
    if (text) {
        copy = QXUtilCopyBytes(text, strlen(text));
        if (!copy) return 1;
    }
    free(*slot);
    *slot = copy;
    return 0;
}

int QXHTTPRequester::set_method(const char *method) {
    return set_text(&m_method, method);
}
int QXHTTPRequester::set_uri(const char *uri) {
    return set_text(&m_uri, uri);
}
int QXHTTPRequester::set_version(const char *version) {
    return set_text(&m_version, version);
}
// Raw lines are written verbatim on their own line after the request line and before the headers;
// a tab is allowed in them.
int QXHTTPRequester::set_raw_line_1(const char *line) {
    return set_text(&m_rawLine1, line);
}
int QXHTTPRequester::set_raw_line_2(const char *line) {
    return set_text(&m_rawLine2, line);
}

// A null name is refused and a null value becomes "". When unique, the first entry with the same
// name, compared case-insensitively, gets the new value in place and keeps its position, so a
// header set twice is sent once.
int QXHTTPRequester::add_pair(QXList *list, const char *name, const char *value, bool unique) {
    if (!name) return 1;
    if (!value) value = "";
    if (unique) {
        for (QXList::Node *n = list->head(); n; n = QXList::nodeNext(n)) {
            NameValue *nv = static_cast<NameValue *>(QXList::nodeData(n));
            if (strcasecmp(nv->name, name) == 0) {
                char *copy = QXUtilCopyBytes(value, strlen(value));
                if (!copy) return 1;
                free(nv->value);
                nv->value = copy;
                return 0;
            }
        }
    }
    NameValue *nv = make_pair(name, strlen(name), value, strlen(value));
    if (!nv) return 1;
    if (!list->pushBack(nv)) {
        free_pair(nv);
        return 1;
    }
    return 0;
}

int QXHTTPRequester::add_request_header(const char *name, const char *value) {
    return add_pair(m_requestHeaders, name, value, true);
}

int QXHTTPRequester::add_cookie(const char *name, const char *value) {
    return add_pair(m_cookies, name, value, true);
}

// Answers the first match, compared case-insensitively. The pointer stays valid until the response
// headers are cleared by reset_for_next_request, do_request or build_request.
const char *QXHTTPRequester::get_response_header(const char *name) const {
    if (!name) return nullptr;
    for (QXList::Node *n = m_responseHeaders->head(); n; n = QXList::nodeNext(n)) {
        NameValue *nv = static_cast<NameValue *>(QXList::nodeData(n));
        if (strcasecmp(nv->name, name) == 0) return nv->value;
    }
    return nullptr;
}

// Fills values in arrival order, up to max, and answers how many it found. For example, with three
// Set-Cookie headers and max 2, two are filled and 2 is answered; a max of 0 or less answers 0.
int QXHTTPRequester::get_response_header_values(const char *name, const char **values,
                                                int max) const {
    if (!name || !values) return 0;
    int found = 0;
    for (QXList::Node *n = m_responseHeaders->head(); n && found < max; n = QXList::nodeNext(n)) {
        NameValue *nv = static_cast<NameValue *>(QXList::nodeData(n));
        if (strcasecmp(nv->name, name) == 0) values[found++] = nv->value;
    }
    return found;
}

int QXHTTPRequester::get_error(int *code) const {
    if (code) *code = m_errorCode;
    return m_errorKind;
}

// Both buffers go, including any bytes received past the previous answer, and every position is
// reset. That is why a request start calls it before formatting into an empty request buffer.
void QXHTTPRequester::discard_buffers() {
    free(m_reqBuf);
    m_reqBuf = nullptr;
    m_reqLen = m_reqCap = m_reqSent = 0;
    free(m_respBuf);
    m_respBuf = nullptr;
    m_respLen = m_respCap = m_respPos = 0;
}

// Keeps the method, URI, version, raw lines and request headers, so the same request can be sent
// again; the buffers are left to the next do_request or build_request to discard.
void QXHTTPRequester::reset_for_next_request() {
    m_state = QXREQ_IDLE;
    clear_list(m_responseHeaders);
    clear_list(m_cookies);
}

int QXHTTPRequester::append_req(const char *bytes, size_t n) {
    // Nothing to add: the buffer may not even exist yet (an empty method).
    if (n == 0) return 0;
    if (!grow_buffer(m_reqBuf, m_reqCap, m_reqLen, n)) return 1;
    memcpy(m_reqBuf + m_reqLen, bytes, n);
    m_reqLen += n;
    return 0;
}

// With m_respLen + n kept at or under INT_MAX / 2, the doubled capacity from grow_buffer still
// fits the int fields m_respCap and m_respLen.
int QXHTTPRequester::append_resp(const char *bytes, size_t n) {
    if (n == 0) return 0;
    size_t cap = static_cast<size_t>(m_respCap);
    if (static_cast<size_t>(m_respLen) + n > INT_MAX / 2) return 1;
    if (!grow_buffer(m_respBuf, cap, static_cast<size_t>(m_respLen), n)) return 1;
    m_respCap = static_cast<int>(cap);
    memcpy(m_respBuf + m_respLen, bytes, n);
    m_respLen += static_cast<int>(n);
    return 0;
}

// The request-line parts and all header and cookie names must be free of any control character;
// the raw lines and the header and cookie values may also hold a tab.
bool QXHTTPRequester::request_is_safe() const {
    if (!safe_in_request(m_method, false) || !safe_in_request(m_uri, false) ||
        !safe_in_request(m_version, false) || !safe_in_request(m_rawLine1, true) ||
        !safe_in_request(m_rawLine2, true))
        return false;
    for (QXList *list : {m_requestHeaders, m_cookies}) {
        for (QXList::Node *n = list->head(); n; n = QXList::nodeNext(n)) {
            const NameValue *nv = static_cast<const NameValue *>(QXList::nodeData(n));
            if (!safe_in_request(nv->name, false) || !safe_in_request(nv->value, true))
                return false;
        }
    }
    return true;
}

// Appends to whatever is in the request buffer, so callers discard it first. errno is set to
// EINVAL on refusal because callers record errno as the error code. Append failures are collected
// in `bad` and checked once at the end; the buffer may then hold a partial request.
int QXHTTPRequester::format_request(const char *body) {
    if (!request_is_safe()) {
        QXLOG(kModule, QXLOG_ERROR,
              "Refusing a request with a control character in its line or headers");
        errno = EINVAL;
        return 1;
    }
    auto put = [this](const char *text) { return append_req(text, strlen(text)); };
    int bad = 0;
    bad |= put(m_method);
    bad |= put(" ");
    bad |= put(m_uri);
    bad |= put(" HTTP/");
    // A null version sends "HTTP/1.0", so a caller must set "1.1" for the server to keep the
    // connection open.
    bad |= put(m_version ? m_version : "1.0");
    bad |= put("\r\n");
    if (m_rawLine1) {
        bad |= put(m_rawLine1);
        bad |= put("\r\n");
    }
    if (m_rawLine2) {
        bad |= put(m_rawLine2);
        bad |= put("\r\n");
    }
    for (QXList::Node *n = m_requestHeaders->head(); n; n = QXList::nodeNext(n)) {
        NameValue *nv = static_cast<NameValue *>(QXList::nodeData(n));
        bad |= put(nv->name);
        bad |= put(": ");
        bad |= put(nv->value);
        bad |= put("\r\n");
    }
    // All cookies share one header, for example "Cookie: a=1; b=2".
    if (m_cookies->head()) {
        bad |= put("Cookie: ");
        for (QXList::Node *n = m_cookies->head(); n; n = QXList::nodeNext(n)) {
            NameValue *nv = static_cast<NameValue *>(QXList::nodeData(n));
            if (n != m_cookies->head()) bad |= put("; ");
            bad |= put(nv->name);
            bad |= put("=");
            bad |= put(nv->value);
        }
        bad |= put("\r\n");
    }
    bad |= put("\r\n");
    // The body is taken up to its first NUL, since its length comes from strlen.
    if (body) bad |= put(body);
    return bad ? 1 : 0;
}

// Starts from m_reqSent, so a send cut short resumes where it stopped; a time-out of 0 makes one
// attempt. On IN_PROGRESS the state becomes QXREQ_SENDING, which makes the next do_request come
// straight back here, and wantWrite tells the caller to wait for writability.
int QXHTTPRequester::send_step(QXHTTPConnection *connection) {
    size_t count = m_reqSent;
    int rc = connection->timed_send(m_reqBuf, m_reqLen, &count, 0);
    m_reqSent = count;
    if (rc == QXHTTP_COMPLETE) {
        m_state = QXREQ_SENT;
        return rc;
    }
    m_errorKind = QXHTTP_ERR_CONNECTION;
    m_errorCode = connection->get_sys_err();
    if (rc == QXHTTP_IN_PROGRESS) {
        wantWrite = true;
        m_state = QXREQ_SENDING;
    } else {
        QXLOG(kModule, QXLOG_ERROR, "failed to send HTTP request to (%s) error %d/%d",
              connection->get_host_name(), rc, m_errorCode);
    }
    return rc;
}

// Checks come in order: resume a partial send first, then accept only QXREQ_IDLE. While the
// connection is still being made the state stays IDLE, so every call repeats the start (clearing
// buffers and headers) until do_connect completes. noConnect skips connecting for a connection the
// caller has already made.
int QXHTTPRequester::do_request(QXHTTPConnection *connection, const char *body) {
    if (!connection) {
        m_errorKind = QXHTTP_ERR_MISUSE;
        m_errorCode = 0;
        return QXHTTP_ERROR;
    }
    if (m_state == QXREQ_SENDING) return send_step(connection);
    if (m_state != QXREQ_IDLE) {
        m_errorKind = QXHTTP_ERR_MISUSE;
        m_errorCode = 0;
        return QXHTTP_ERROR;
    }
    discard_buffers();
    clear_list(m_responseHeaders);
    m_answered = false;

    if (!noConnect) {
        int rc = connection->do_connect();
        if (rc != QXHTTP_COMPLETE) {
            m_errorKind = QXHTTP_ERR_CONNECTION;
            m_errorCode = connection->get_sys_err();
            if (rc == QXHTTP_IN_PROGRESS) {
                if (connection->want_read()) wantRead = true;
                if (connection->want_write()) wantWrite = true;
            } else {
                QXLOG(kModule, QXLOG_ERROR, "failed to connect to (%s) error %d/%d",
                      connection->get_host_name(), rc, m_errorCode);
            }
            return rc;
        }
    }
    // Checked only after the connection is up, so a missing method or URI still lets the
    // connection be made.
    if (!m_method || !m_uri) {
        m_errorKind = QXHTTP_ERR_MISUSE;
        m_errorCode = 0;
        return QXHTTP_ERROR;
    }
    if (format_request(body) != 0) {
        m_errorKind = QXHTTP_ERR_SYSTEM;
        m_errorCode = errno;
        return QXHTTP_ERROR;
    }
    m_reqSent = 0;
    return send_step(connection);
}

// Formats the request without connecting or sending, leaving the state at IDLE. Together with
// expect_answer_after it lets a request whose bytes travel some other way still have its answer
// read by this requester.
int QXHTTPRequester::build_request(const char *body) {
    if (m_state != QXREQ_IDLE || !m_method || !m_uri) {
        m_errorKind = QXHTTP_ERR_MISUSE;
        m_errorCode = 0;
        return 1;
    }
    discard_buffers();
    clear_list(m_responseHeaders);
    m_answered = false;
    if (format_request(body) == 0) return 0;
    m_errorKind = QXHTTP_ERR_SYSTEM;
    m_errorCode = errno;
    return 1;
}

// Marks the request as fully sent (QXREQ_SENT) so the head reader can start. With a previous
// requester, the bytes it received past the end of its answer are carried over. For example,
// respLen 1500 and respPos 1200 copy 300 bytes. A previous requester still busy, or one whose last
// read failed, is refused, because where its answer ended is not known.
bool QXHTTPRequester::expect_answer_after(const QXHTTPRequester *previous) {
    if (m_state != QXREQ_IDLE) return false;
    if (previous) {
        // Only a complete answer of known length has a definite end; what
        // was read past it is the beginning of the next answer.
        if (previous->m_state != QXREQ_IDLE || !previous->m_answered) return false;
        int following = previous->m_respLen - previous->m_respPos;
        if (following > 0 && append_resp(previous->m_respBuf + previous->m_respPos,
                                         static_cast<size_t>(following)) != 0)
            return false;
    }
    m_reqSent = m_reqLen;
    m_state = QXREQ_SENT;
    return true;
}

// One deadline covers every step. The want flags are cleared before each step so an earlier step's
// wish adds no events. A step that set neither flag is waited on for writability. A timeoutSec of
// 0 or less puts the deadline at now.
int QXHTTPRequester::do_request_timed(QXHTTPConnection *connection, const char *body,
                                      int timeoutSec) {
    const long deadline = MonotonicMs() + (timeoutSec > 0 ? timeoutSec : 0) * 1000L;
    for (;;) {
        wantRead = false;
        wantWrite = false;
        int rc = do_request(connection, body);
        if (rc != QXHTTP_IN_PROGRESS) return rc;
        short events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
        if (events == 0) events = POLLOUT;
        int pr = qxhttp_wait(connection->get_socket(), events, deadline);
        if (pr < 0) {
            m_errorKind = QXHTTP_ERR_SYSTEM;
            m_errorCode = errno;
            return QXHTTP_ERROR;
        }
        // The error kind and code left by the last step stay recorded for the caller.
        if (pr == 0) return QXHTTP_IN_PROGRESS;  // the time is up
    }
}

// Answers the index where the blank line begins and, through terminatorLen, its size: 2 for "\n\n"
// and 4 for "\r\n\r\n". Trace of "HTTP/1.1 200 OK\r\n\r\n" (19 bytes): at d = 16 the next byte is
// '\r', so the second test applies and 15 is answered with 4. The head is then bytes 0..14 and the
// body starts at 19. It answers -1 when no end is there yet or the buffer is null.
int QXHTTPRequester::find_head_end(const char *buf, int len, int *terminatorLen) {
    if (!buf) return -1;
    for (int d = 0; d < len; ++d) {
        if (buf[d] != '\n') continue;
        if (d >= 1 && d + 1 < len && buf[d + 1] == '\n') {
            if (terminatorLen) *terminatorLen = 2;
            return d;
        }
        if (d - 1 >= 1 && buf[d - 1] == '\r' && d + 2 < len && buf[d + 1] == '\r' &&
            buf[d + 2] == '\n') {
            if (terminatorLen) *terminatorLen = 4;
            return d - 1;
        }
    }
    return -1;
}

namespace {

// The status code of a status line of `lineEnd` bytes, or 0 when it has
// none that fits.
int status_code_of(const char *head, int lineEnd) {
    // Example "HTTP/1.1 404 Not Found": the first space is at 8, the code runs from 9 to 12 and
    // "404" gives 404. A code longer than 9 characters answers 0. strtol reads leading digits
    // only, so "20x" gives 20 and "abc" gives 0.
    const char *sp =
        lineEnd > 0 ? static_cast<const char *>(memchr(head, ' ', static_cast<size_t>(lineEnd)))
                    : nullptr;
    if (!sp) return 0;
    int codeStart = static_cast<int>(sp - head);
    while (codeStart < lineEnd && is_blank(head[codeStart])) ++codeStart;
    // The code ends at the blank before the reason phrase, or with the
    // line when there is no reason phrase ("HTTP/1.1 200").
    int codeEnd = lineEnd;
    for (int i = codeStart; i < lineEnd; ++i) {
        if (is_blank(head[i])) {
            codeEnd = i;
            break;
        }
    }
    bool found = codeEnd > codeStart;
    if (!found) QXLOG(kModule, QXLOG_DEBUG, "start_pos %d end_pos %d", codeStart, codeEnd);
    if (!found || codeEnd - codeStart > 9) return 0;
    char code[10];
    memcpy(code, head + codeStart, static_cast<size_t>(codeEnd - codeStart));
    code[codeEnd - codeStart] = '\0';
    return static_cast<int>(strtol(code, nullptr, 10));
}

// The name and value of the header line head[pos, stop) as a new pair
// (blanks around both dropped; a line without ':' is a name with an empty
// value), or null when memory runs out.
NameValue *header_pair(const char *head, int pos, int stop) {
    // Example "Content-Length:  42 " gives the name "Content-Length" and the value "42". A line
    // without ':' keeps its whole text, after leading blanks, as the name.
    int nameStart = pos;
    while (nameStart < stop && is_blank(head[nameStart])) ++nameStart;
    const char *colon = static_cast<const char *>(
        memchr(head + nameStart, ':', static_cast<size_t>(stop - nameStart)));
    int nameEnd = stop, valueStart = stop, valueEnd = stop;
    if (colon) {
        int c = static_cast<int>(colon - head);
        nameEnd = c;
        if (nameEnd > nameStart && head[nameEnd - 1] == ' ') {
            while (nameEnd > nameStart && is_blank(head[nameEnd - 1])) --nameEnd;
        }
        valueStart = c + 1;
        while (valueStart < stop && is_blank(head[valueStart])) ++valueStart;
        if (valueEnd > valueStart && head[valueEnd - 1] == ' ') {
            while (valueEnd > valueStart && is_blank(head[valueEnd - 1])) --valueEnd;
        }
    }
    return make_pair(head + nameStart, static_cast<size_t>(nameEnd - nameStart), head + valueStart,
                     static_cast<size_t>(valueEnd - valueStart));
}

}  // namespace

// statusCode and isHTTP11 are reset first so an empty head leaves no values from an earlier
// answer. Only the exact prefix "HTTP/1.1" sets isHTTP11, which decides keep-alive later.
int QXHTTPRequester::parse_head(char *head, int headLen) {
    statusCode = 0;
    isHTTP11 = false;
    if (!head || headLen <= 0) return 0;
    isHTTP11 = headLen >= 8 && memcmp(head, "HTTP/1.1", 8) == 0;

    // A head of the status line alone (a proxy's "HTTP/1.1 200 Connection
    // established") has no line feed: its line ends with the head.
    const char *nl = static_cast<const char *>(memchr(head, '\n', static_cast<size_t>(headLen)));
    int lineEnd = nl ? static_cast<int>(nl - head) : headLen;
    if (lineEnd > 0 && head[lineEnd - 1] == '\r') --lineEnd;
    statusCode = status_code_of(head, lineEnd);

    int failed = 0;
    // Header lines are appended to m_responseHeaders, which the request start has emptied. A
    // failed line does not stop the loop; the caller turns the failure into ENOMEM.
    int pos = nl ? static_cast<int>(nl - head) + 1 : headLen;
    while (pos < headLen) {
        const char *next =
            static_cast<const char *>(memchr(head + pos, '\n', static_cast<size_t>(headLen - pos)));
        int end = next ? static_cast<int>(next - head) : headLen;
        int lineStop = end;
        if (lineStop > pos && head[lineStop - 1] == '\r') --lineStop;
        NameValue *nv = header_pair(head, pos, lineStop);
        if (!nv || !m_responseHeaders->pushBack(nv)) {
            free_pair(nv);
            failed = 1;
        }
        pos = end + 1;
    }
    return failed;
}

// m_answered records that the answer ended at a known point, which expect_answer_after requires
// before it takes over the bytes behind it.
int QXHTTPRequester::finish_answer() {
    m_state = QXREQ_IDLE;
    m_answered = true;
    return QXHTTP_COMPLETE;
}

// Leaves the requester idle but not answered, so bytes left from a failed read are never taken as
// the start of another answer.
int QXHTTPRequester::fail_reading(int kind, int code) {
    m_errorKind = kind;
    m_errorCode = code;
    m_state = QXREQ_IDLE;
    m_answered = false;
    return QXHTTP_ERROR;
}

int QXHTTPRequester::get_response_headers(QXHTTPConnection *connection, int timeoutSec) {
    return state_reading_response_headers(connection, timeoutSec);
}

// Valid only after the request is sent. m_respPos skips the head and its blank line, and
// bodyReceived starts with what already arrived past it. For example, 1000 bytes buffered with
// headEnd 200 and termLen 4 give m_respPos 204 and bodyReceived 796.
int QXHTTPRequester::state_reading_response_headers(QXHTTPConnection *connection, int timeoutSec) {
    if (m_state != QXREQ_SENT || !connection) {
        QXLOG("state_reading_response_headers", QXLOG_ERROR, "Invalid state m_state:%d", m_state);
        return QXHTTP_ERROR;
    }
    int headEnd = -1;
    int termLen = 0;
    int rc = receive_head(connection, timeoutSec, &headEnd, &termLen);
    if (rc != QXHTTP_COMPLETE) return rc;
    if (parse_head(m_respBuf, headEnd) != 0) return fail_reading(QXHTTP_ERR_SYSTEM, ENOMEM);
    m_respPos = headEnd + termLen;
    m_state = QXREQ_READING_BODY;
    bodyReceived = m_respLen - m_respPos;
    take_body_framing(connection);
    return QXHTTP_COMPLETE;
}

// On IN_PROGRESS the state stays QXREQ_SENT and the bytes stay buffered, so a later call resumes
// the search with a new deadline.
int QXHTTPRequester::receive_head(QXHTTPConnection *connection, int timeoutSec, int *headEnd,
                                  int *termLen) {
    // The time-out bounds the whole head, not each wait: a peer dripping
    // one byte at a time must not hold us for a time-out per byte.
    const long deadline = MonotonicMs() + timeoutSec * 1000L;
    // Bytes that came behind the previous answer may hold this whole head.
    *headEnd = find_head_end(m_respBuf, m_respLen, termLen);
    // Bytes carried over by expect_answer_after may already hold the whole head, in which case
    // nothing is read.
    if (*headEnd >= 0) return QXHTTP_COMPLETE;
    for (;;) {
        // Decrypted bytes held by the TLS session do not make the socket readable, so polling only
        // happens when the session holds none; otherwise the wait could time out with data in
        // hand. With timeoutSec 0 there is no wait, only a single read.
        if (timeoutSec > 0 && connection->pending_bytes() == 0) {
            int pr = qxhttp_wait(connection->get_socket(), POLLIN, deadline);
            if (pr == 0) {
                m_errorKind = QXHTTP_ERR_CONNECTION;
                m_errorCode = EAGAIN;
                wantRead = true;
                return QXHTTP_IN_PROGRESS;
            }
            if (pr < 0) return fail_reading(QXHTTP_ERR_CONNECTION, errno);
        }
        char chunk[kReadChunk];
        size_t got = 0;
        int rc = connection->timed_recv(chunk, sizeof(chunk), &got, 0);
        // A failed append is recorded as a system error with code 0.
        if (got > 0 && append_resp(chunk, got) != 0) return fail_reading(QXHTTP_ERR_SYSTEM, 0);
        *headEnd = find_head_end(m_respBuf, m_respLen, termLen);
        if (*headEnd >= 0) return QXHTTP_COMPLETE;
        // The bound is checked only while no end has been found, so a head with its end in the
        // same chunk is still parsed.
        if (m_respLen > kMaxHeadBytes) {
            QXLOG(kModule, QXLOG_ERROR, "Response head exceeds %d bytes", kMaxHeadBytes);
            return fail_reading(QXHTTP_ERR_SYSTEM, EMSGSIZE);
        }
        // With timeoutSec 0, a read that got nothing answers IN_PROGRESS with wantRead set; with a
        // time-out the loop goes back to waiting.
        if (rc == QXHTTP_COMPLETE || (rc == QXHTTP_IN_PROGRESS && timeoutSec > 0)) continue;
        if (rc != QXHTTP_IN_PROGRESS)
            return fail_reading(QXHTTP_ERR_CONNECTION, connection->get_sys_err());
        m_errorKind = QXHTTP_ERR_CONNECTION;
        m_errorCode = connection->get_sys_err();
        wantRead = true;
        return rc;
    }
}

// The connection may be reused only under noConnect, or for HTTP/1.1 without "Connection: close";
// an HTTP/1.0 answer closes it even with "Connection: keep-alive". contentRemaining -1 means the
// length is unknown and the body ends with the connection.
void QXHTTPRequester::take_body_framing(QXHTTPConnection *connection) {
    const char *conn = get_response_header("Connection");
    bool keep = noConnect || (isHTTP11 && (!conn || strcasecmp(conn, "close") != 0));
    connection->set_reusable(keep);

    contentRemaining = -1;
    contentLength = 0;
    if (const char *len = get_response_header("Content-Length")) {
        int v = 0;
        if (parse_content_length(len, &v)) {
            contentRemaining = contentLength = v;
            QXLOG(kModule, QXLOG_PARA, "content_len = %d", contentLength);
        } else {
            // A length we cannot represent is treated as unknown: the body
            // then ends with the connection.
            QXLOG(kModule, QXLOG_ERROR, "Ignoring unusable Content-Length '%s'", len);
        }
    }
    // These answers never carry a body, whatever their headers say: reading
    // one would wait for the connection to end and take the next answer.
    if (statusCode == 304 || statusCode == 204 || (statusCode >= 100 && statusCode < 200)) {
        // Forcing 0 makes the body reader finish at once, so it does not wait for a body these
        // answers never carry.
        contentRemaining = 0;
        contentLength = 0;
    }
}

namespace {

// Bounds of a validator we keep and send back: an entity tag is a quoted
// opaque text (servers use a few dozen bytes), a date is 29 characters.
const size_t kMaxEntityTag = 256;
const size_t kMaxModifiedDate = 64;

}  // namespace

// Accepts an optional "W/" followed by a quoted text whose inner bytes are printable ASCII other
// than space and '"'. For example W/"abc" passes and "a b" fails; "" (two quotes) passes. The
// length bound counts the prefix.
bool QXValidEntityTag(const char *text) {
    if (!text) return false;
    size_t len = strlen(text);
    if (len > kMaxEntityTag) return false;
    const char *p = text;
    if (p[0] == 'W' && p[1] == '/') p += 2;
    size_t n = strlen(p);
    if (n < 2 || p[0] != '"' || p[n - 1] != '"') return false;
    for (size_t i = 1; i + 1 < n; ++i) {
        unsigned char c = (unsigned char)p[i];
        if (c < 0x21 || c == '"' || c >= 0x7f) return false;
    }
    return true;
}

// Only the length and printable ASCII (space included) are checked, not the date format, so the
// text is safe to place back in a request header.
bool QXValidModifiedDate(const char *text) {
    if (!text) return false;
    size_t len = strlen(text);
    if (len == 0 || len > kMaxModifiedDate) return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c >= 0x7f) return false;
    }
    return true;
}

// errno is cleared first so ERANGE from strtol can be seen. Leading blanks are skipped and
// trailing text is ignored: "42abc" gives 42, while "-5" and "3000000000" are refused.
bool parse_content_length(const char *text, int *length) {
    if (!text || !length) return false;
    char *endp = nullptr;
    errno = 0;
    long v = strtol(text, &endp, 10);
    if (endp == text || errno != 0 || v < 0 || v > INT_MAX) return false;
    *length = static_cast<int>(v);
    return true;
}

// Holds a reference only, so the target string must outlive the sink.
QXStringSink::QXStringSink(QXStr &target) : m_target(target) {}

// Example: an announced 10 MB body reserves 4 MiB (kMaxReserve) and an announced 2000 bytes
// reserves 2000. An unknown length (-1) or 0 reserves nothing. No reservation is made when size()
// already exceeds the reserve.
bool QXStringSink::begin(int announced) {
    // Room for the announced body at once, so a large page is not copied
    // again and again while it grows; the announcement is the peer's word,
    // so only up to a bound (growth covers the rest).
    if (announced > 0) {
        int reserve = announced < kMaxReserve ? announced : kMaxReserve;
        if (m_target.size() <= reserve && !m_target.reallocate(reserve)) {
            errno = ENOMEM;
            return false;
        }
    }
    return true;
}

// Example: length 1000 and n 8192 with size() at most 9192 ask for 18384. The request is capped at
// kMaxBody so the cast to int cannot overflow.
bool QXStringSink::write(const char *data, size_t n) {
    if (m_target.size() <= m_target.length() + (long)n) {
        // Grow geometrically: the body may be large and of unknown length.
        long want = 2L * (m_target.length() + (long)n);
        if (want > kMaxBody) want = kMaxBody;
        // A failed reservation is no failure yet: append below grows as it
        // needs and reports running out of memory itself.
        (void)m_target.reallocate(static_cast<int>(want));
    }
    if (!m_target.append(data, static_cast<int>(n))) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// The target is cleared so the body does not follow earlier content. A null target reaches the
// body reader as a null sink, which it refuses. The sink lives only for this call.
int QXHTTPRequester::get_response_body(QXHTTPConnection *connection, QXStr *target,
                                       int timeoutSec) {
    if (!target) return state_reading_response_body(connection, nullptr, timeoutSec);
    target->clear();
    QXStringSink sink(*target);
    return state_reading_response_body(connection, &sink, timeoutSec);
}

int QXHTTPRequester::get_response_body(QXHTTPConnection *connection, QXBodySink *sink,
                                       int timeoutSec) {
    return state_reading_response_body(connection, sink, timeoutSec);
}

// Each pass hands over buffered bytes first (the head's leftovers on the first pass), then reads
// one chunk into the response buffer. It waits only when nothing came and the TLS session holds
// nothing decrypted. delivered counts the bytes given to the sink, which kMaxBody bounds.
int QXHTTPRequester::state_reading_response_body(QXHTTPConnection *connection, QXBodySink *sink,
                                                 int timeoutSec) {
    if (m_state != QXREQ_READING_BODY || !connection || !sink) {
        QXLOG("QXHttp", QXLOG_ERROR, "%s: Unexpected m_state=%d", "state_reading_response_body",
              m_state);
        return QXHTTP_ERROR;
    }
    if (!sink->begin(contentRemaining)) return fail_reading(QXHTTP_ERR_SYSTEM, errno);
    // A body of 0, whether announced or forced for 204, 304 and 1xx, completes at once after
    // begin.
    if (contentRemaining == 0) return finish_answer();
    long delivered = 0;
    const long deadline = MonotonicMs() + (timeoutSec > 0 ? timeoutSec : 0) * 1000L;
    while (MonotonicMs() < deadline) {
        int rc = hand_buffered_body(sink, delivered);
        if (rc != QXHTTP_IN_PROGRESS) return rc;
        size_t got = 0;
        rc = receive_body_chunk(connection, sink, delivered, &got);
        if (rc != QXHTTP_IN_PROGRESS) return rc;
        if (got > 0 || connection->pending_bytes() > 0) continue;
        int pr = qxhttp_wait(connection->get_socket(), POLLIN, deadline);
        if (pr < 0) return fail_reading(QXHTTP_ERR_SYSTEM, errno);
        if (pr == 0) break;
    }
    return QXHTTP_COMPLETE;
}

// The bound applies to the total handed over, not to each piece. errno is saved across the log
// call so fail_reading records the sink's own code whatever logging does to errno.
bool QXHTTPRequester::deliver_body(QXBodySink *sink, long &delivered, const char *data, int n) {
    if (delivered + n > kMaxBody) {
        QXLOG("QXHttp", QXLOG_ERROR, "%s: body larger than %ld bytes",
              "state_reading_response_body", kMaxBody);
        errno = ENOMEM;
        return false;
    }
    if (!sink->write(data, static_cast<size_t>(n))) {
        int err = errno;
        QXLOG("QXHttp", QXLOG_ERROR, "%s: %d body bytes not taken (error %d)",
              "state_reading_response_body", n, err);
        errno = err;
        return false;
    }
    delivered += n;
    return true;
}

// At most contentRemaining bytes are taken, so bytes of a following answer stay at m_respPos for
// expect_answer_after. Example: 500 buffered with 300 remaining take 300, leave 200 and finish. An
// emptied buffer is rewound so it does not keep growing.
int QXHTTPRequester::hand_buffered_body(QXBodySink *sink, long &delivered) {
    int buffered = m_respLen - m_respPos;
    QXLOG("QXHttp", QXLOG_DEBUG, "state_reading_response_body - copying %d buffered bytes",
          buffered);
    if (buffered <= 0) return QXHTTP_IN_PROGRESS;
    int take = (contentRemaining >= 0 && contentRemaining < buffered) ? contentRemaining : buffered;
    if (!deliver_body(sink, delivered, m_respBuf + m_respPos, take))
        return fail_reading(QXHTTP_ERR_SYSTEM, errno);
    m_respPos += take;
    if (m_respPos == m_respLen) m_respPos = m_respLen = 0;
    if (contentRemaining != -1) contentRemaining -= take;
    if (contentRemaining != 0) return QXHTTP_IN_PROGRESS;
    return finish_answer();
}

// Reads straight into the response buffer after making room for a full chunk; the next pass of
// hand_buffered_body hands the bytes over. bodyReceived counts raw bytes, which can include the
// start of a following answer.
int QXHTTPRequester::receive_body_chunk(QXHTTPConnection *connection, QXBodySink *sink,
                                        long &delivered, size_t *got) {
    if (m_respLen - m_respPos == 0) m_respPos = m_respLen = 0;
    size_t cap = static_cast<size_t>(m_respCap);
    if (!grow_buffer(m_respBuf, cap, static_cast<size_t>(m_respLen), kReadChunk))
        return fail_reading(QXHTTP_ERR_SYSTEM, ENOMEM);
    m_respCap = static_cast<int>(cap);
    int rc = connection->timed_recv(m_respBuf + m_respLen, kReadChunk, got, 0);
    m_respLen += static_cast<int>(*got);
    bodyReceived += static_cast<int>(*got);
    QXLOG("QXHttp", QXLOG_DEBUG, "state_reading_response_body - recv'd %d bytes data",
          static_cast<int>(*got));
    // COMPLETE (bytes came) and IN_PROGRESS (none yet) both let the caller's loop go on; only a
    // failed or closed connection is acted on here.
    if (rc != QXHTTP_ERROR) return QXHTTP_IN_PROGRESS;
    // The body ends without finish_answer, so m_answered stays false: nothing received after it
    // can be handed to a later requester.
    if (contentRemaining == -1) {
        // Unknown length: the end of the connection ends the body.
        int rest = m_respLen - m_respPos;
        bool kept = rest <= 0 || deliver_body(sink, delivered, m_respBuf + m_respPos, rest);
        m_respPos = m_respLen = 0;
        if (!kept) return fail_reading(QXHTTP_ERR_SYSTEM, errno);
        return QXHTTP_COMPLETE;
    }
    int err = connection->get_sys_err();
    QXLOG("QXHttp", QXLOG_ERROR, "%s: Error=%d", "state_reading_response_body",
          QXHTTP_ERR_CONNECTION);
    return fail_reading(QXHTTP_ERR_CONNECTION, err);
}

// A single non-blocking step for a caller that runs its own poll loop. It does not call the sink's
// begin and does not apply the kMaxBody bound. Buffered bytes are handed over first, up to
// contentRemaining. When no byte is ready it answers IN_PROGRESS with wantRead set.
int QXHTTPRequester::read_body_step(QXHTTPConnection *connection, QXBodySink *sink) {
    if (m_state != QXREQ_READING_BODY || !connection || !sink) {
        m_errorKind = QXHTTP_ERR_MISUSE;
        m_errorCode = 0;
        return QXHTTP_ERROR;
    }
    for (;;) {
        int buffered = m_respLen - m_respPos;
        if (buffered > 0) {
            int take = (contentRemaining >= 0 && contentRemaining < buffered) ? contentRemaining
                                                                              : buffered;
            if (!sink->write(m_respBuf + m_respPos, static_cast<size_t>(take))) {
                m_errorKind = QXHTTP_ERR_SYSTEM;
                m_errorCode = errno;
                m_state = QXREQ_IDLE;
                return QXHTTP_ERROR;
            }
            m_respPos += take;
            if (m_respPos == m_respLen) m_respPos = m_respLen = 0;
            if (contentRemaining != -1) contentRemaining -= take;
        }
        if (contentRemaining == 0) return finish_answer();
        char chunk[kReadChunk];
        size_t got = 0;
        // One attempt (time-out 0). Bytes go through the response buffer so the next pass of the
        // loop applies the same contentRemaining cut to them.
        int rc = connection->timed_recv(chunk, sizeof(chunk), &got, 0);
        if (got > 0) {
            if (append_resp(chunk, got) != 0) {
                m_errorKind = QXHTTP_ERR_SYSTEM;
                m_errorCode = ENOMEM;
                m_state = QXREQ_IDLE;
                return QXHTTP_ERROR;
            }
            bodyReceived += static_cast<int>(got);
            continue;
        }
        if (rc == QXHTTP_ERROR) {
            m_state = QXREQ_IDLE;
            m_errorKind = QXHTTP_ERR_CONNECTION;
            m_errorCode = connection->get_sys_err();
            // Without a length, the end of the connection ends the body,
            // but the connection is gone all the same.
            return QXHTTP_ERROR;
        }
        wantRead = true;
        return QXHTTP_IN_PROGRESS;
    }
}
