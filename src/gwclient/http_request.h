// The HTTP request and response engine: one exchange over one
// QXHTTPConnection. It formats the request, sends it, reads and parses the
// response head, decides keep-alive, and reads the body into a QXStr. Every
// step works on a non-blocking socket and answers QXHTTP_COMPLETE,
// QXHTTP_IN_PROGRESS (wait as wantRead/wantWrite say) or QXHTTP_ERROR
// (get_error tells why), so the same code serves blocking callers and the
// connection's own CONNECT exchange.
#ifndef WEXL_GWCLIENT_HTTP_REQUEST_H
#define WEXL_GWCLIENT_HTTP_REQUEST_H

#include "gwclient/http_connection.h"
#include "support/str.h"

#include <stddef.h>

class QXStr;
class QXUtilMemPool;
class QXList;

// A header or cookie: two owned heap texts.
struct NameValue {
    char *name;
    char *value;
};

// Error kinds (get_error).
enum {
    QXHTTP_ERR_SYSTEM = 1,      // a buffer could not grow; a poll failed (errno or 0)
    QXHTTP_ERR_CONNECTION = 2,  // the connection failed or did not finish (its code;
                                // 11 after a head wait without data)
    QXHTTP_ERR_MISUSE = 3,      // no method/URI, or do_request in m_state 2 or 3
};

// Where a response body goes as it arrives: a text (QXStringSink) or, for
// downloads, a file written while the bytes come in.
class QXBodySink {
public:
    virtual ~QXBodySink() {}
    // Called once before any byte (also for an empty body) with the
    // announced length, -1 when unknown. False refuses the body; errno says
    // why.
    virtual bool begin(int announced) {
        (void)announced;
        return true;
    }
    // Takes `n` more bytes. False stops the read with an error; errno says
    // why (ENOMEM, ENOSPC, ...).
    virtual bool write(const char *data, size_t n) = 0;
};

// Collects a body in a QXStr: room for the announced length up to 4 MiB,
// then geometric growth with what really arrives. The text is not cleared.
class QXStringSink : public QXBodySink {
public:
    explicit QXStringSink(QXStr &target);
    bool begin(int announced) override;
    bool write(const char *data, size_t n) override;

private:
    QXStr &m_target;
};

// Reads a Content-Length value: decimal digits from 0 to INT_MAX (leading
// blanks allowed as strtol takes them). False for anything else, which the
// callers treat as an unknown length.
bool parse_content_length(const char *text, int *length);

// The validators a server gave a resource (ETag, Last-Modified), kept with a
// stored copy so that the next request for it can be conditional. An empty
// text is an absent validator.
struct QXValidators {
    QXStr etag;
    QXStr lastModified;
    bool empty() const { return etag.isEmpty() && lastModified.isEmpty(); }
};

// True when `text` is an entity tag that may be stored and sent back as it
// stands: an optional "W/", then a quoted text of visible ASCII without
// quotes, at most 256 bytes in all. False for null.
bool QXValidEntityTag(const char *text);
// True for a usable Last-Modified value: 1 to 64 printable ASCII characters
// (no control characters). False for null.
bool QXValidModifiedDate(const char *text);

// Requester states (m_state).
enum {
    QXREQ_IDLE = 0,
    QXREQ_SENDING = 1,
    QXREQ_SENT = 2,  // head expected
    QXREQ_READING_BODY = 3,
};

class QXHTTPRequester {
public:
    // Takes list nodes from `pool` (not owned), or from a 2000-byte pool of
    // its own when null.
    explicit QXHTTPRequester(QXUtilMemPool *pool = nullptr);
    ~QXHTTPRequester();
    QXHTTPRequester(const QXHTTPRequester &) = delete;
    QXHTTPRequester &operator=(const QXHTTPRequester &) = delete;

    // Request line pieces and two preformatted header lines written right
    // after it; each replaces the previous heap copy. Null clears. Answer 0,
    // or 1 when the copy cannot be made. A null version sends "1.0".
    int set_method(const char *method);
    int set_uri(const char *uri);
    int set_version(const char *version);
    int set_raw_line_1(const char *line);
    int set_raw_line_2(const char *line);

    // Add, or replace the value of the entry whose name matches
    // case-insensitively (it keeps its first name and place). 0, or 1 when
    // the pair cannot be made.
    int add_request_header(const char *name, const char *value);
    int add_cookie(const char *name, const char *value);

    // First response header of that name (case-insensitive), or null. The
    // text lives until the next request or reset.
    const char *get_response_header(const char *name) const;
    // Up to `max` values of that name, in arrival order; answers how many.
    int get_response_header_values(const char *name, const char **values, int max) const;
    // Answers errorKind and stores errorCode in *code (when not null).
    int get_error(int *code) const;

    // One step of the send side: in m_state 0 connects (unless noConnect),
    // formats and starts sending; in m_state 1 continues sending; otherwise
    // kind 3. `body` (NUL-terminated, may be null) follows the head.
    int do_request(QXHTTPConnection *connection, const char *body);
    // do_request with poll waits until done or timeoutSec passed (then
    // QXHTTP_IN_PROGRESS).
    int do_request_timed(QXHTTPConnection *connection, const char *body,
                         int timeoutSec = QXHTTP_REQUEST_TIMEOUT);
    // Reads and parses the response head (m_state 2 -> 3). timeoutSec 0 is a
    // single non-blocking attempt; otherwise each wait for data may take up
    // to timeoutSec. On success statusCode, the headers, contentLength and
    // contentRemaining are valid and the connection's reusable flag is set.
    int get_response_headers(QXHTTPConnection *connection, int timeoutSec);
    // Empties *target and reads the body into it. Known length: COMPLETE
    // when all arrived (m_state 0), ERROR (kind 2) when the connection fails
    // first. Unknown length: COMPLETE when the connection ends. Either way
    // COMPLETE with the partial body (m_state stays 3) when timeoutSec
    // passes without the end.
    int get_response_body(QXHTTPConnection *connection, QXStr *target,
                          int timeoutSec = QXHTTP_REQUEST_TIMEOUT);
    // The same, handing the bytes to `sink` as they arrive (not owned).
    int get_response_body(QXHTTPConnection *connection, QXBodySink *sink,
                          int timeoutSec = QXHTTP_REQUEST_TIMEOUT);
    // One non-blocking pass over the body (m_state 3): hands what is
    // buffered and what the connection has now to `sink` (begin() is not
    // called). COMPLETE when the body of known length is complete (m_state
    // 0); IN_PROGRESS with wantRead when more must come; ERROR when the
    // sink refuses or the connection ends first (with an unknown length
    // that is the end of the body, but the connection is gone).
    int read_body_step(QXHTTPConnection *connection, QXBodySink *sink);
    // m_state 0, response headers and cookies emptied; request headers and
    // texts stay (the proxy tunnel resends CONNECT with them).
    void reset_for_next_request();

    // Requests sent ahead of their turn (pipelining): the connection's
    // answers come in the order of the requests.
    // Formats the request as do_request would send it, without connecting
    // or sending (request_bytes() then hold it); in m_state 0 only. 0, or 1
    // when it cannot be formatted (as do_request's error).
    int build_request(const char *body);
    // The request of build_request went out earlier, ahead of its turn: the
    // requester now waits for its answer (m_state 2), starting with the bytes
    // that `previous` read past the end of its own complete answer (null: no
    // answer came before on the connection). False (nothing changed) when
    // `previous` has not completed its answer or memory for those bytes runs
    // out.
    bool expect_answer_after(const QXHTTPRequester *previous);

    // Head parsing, exposed so it can be checked without a peer.
    // Position of the end of the head in buf[0..len) and the terminator
    // length (2 for "\n\n", 4 for "\r\n\r\n"), or -1 when not complete.
    static int find_head_end(const char *buf, int len, int *terminatorLen);
    // Parses a head of headLen bytes (status line and header lines; no
    // terminator) into statusCode, isHTTP11 and the response headers
    // (appended as copies; the bytes may be scribbled on). Never reads
    // beyond headLen. Answers 0, or 1 when a header could not be stored.
    int parse_head(char *head, int headLen);
    // Body bytes received with the head and not yet handed out.
    int buffered_bytes() const { return m_respLen - m_respPos; }
    // The formatted request of the last do_request (not NUL-terminated).
    const char *request_bytes() const { return m_reqBuf; }
    size_t request_length() const { return m_reqLen; }

    int statusCode = 0;
    bool isHTTP11 = false;
    // The owner manages the connection: do_request does not connect it.
    bool noConnect = false;
    int m_state = QXREQ_IDLE;
    bool wantRead = false;
    bool wantWrite = false;
    int contentRemaining = 0;  // -1: length unknown
    int contentLength = 0;     // 0 when there was no Content-Length
    int bodyReceived = 0;      // including the bytes that came with the head

private:
    int set_text(char **slot, const char *text);
    int add_pair(QXList *list, const char *name, const char *value, bool unique);
    void clear_list(QXList *list);
    int format_request(const char *body);
    // False when a control character would reach the request line or a
    // header (method, target, version, raw lines, headers, cookies).
    bool request_is_safe() const;
    int append_req(const char *bytes, size_t n);
    int append_resp(const char *bytes, size_t n);
    int send_step(QXHTTPConnection *connection);
    // Every failure of the head and body readers ends here: the error is
    // recorded and m_state goes back to 0 (a half-read answer cannot be
    // continued). Answers QXHTTP_ERROR.
    int fail_reading(int kind, int code);
    // A body of known length has arrived whole: m_state back to 0, and the
    // bytes read past it belong to the connection's next answer.
    int finish_answer();
    int state_reading_response_headers(QXHTTPConnection *connection, int timeoutSec);
    // Reads until the end of the head is buffered: COMPLETE with its
    // position and terminator length, IN_PROGRESS (wantRead) when the wait
    // ends first, or a failure.
    int receive_head(QXHTTPConnection *connection, int timeoutSec, int *headEnd, int *termLen);
    // From the parsed head: whether the connection may be reused, and the
    // body's length (contentRemaining -1 when it ends with the connection).
    void take_body_framing(QXHTTPConnection *connection);
    int state_reading_response_body(QXHTTPConnection *connection, QXBodySink *sink, int timeoutSec);
    // Hands `n` body bytes to the sink within the bound of one body; false
    // with errno set when the bound is passed or the sink refuses.
    bool deliver_body(QXBodySink *sink, long &delivered, const char *data, int n);
    // Hands the buffered body bytes (up to the announced rest) to the sink:
    // COMPLETE when that ends a body of known length (m_state 0),
    // IN_PROGRESS to go on, or a failure.
    int hand_buffered_body(QXBodySink *sink, long &delivered);
    // One read into the buffer: IN_PROGRESS with *got bytes (maybe 0);
    // COMPLETE when the end of the connection ends a body of unknown
    // length; or a failure (no memory, the connection ends a known length
    // early, the sink refuses the last bytes).
    int receive_body_chunk(QXHTTPConnection *connection, QXBodySink *sink, long &delivered,
                           size_t *got);
    void discard_buffers();

    QXUtilMemPool *m_pool = nullptr;
    bool m_ownsPool = false;
    QXList *m_requestHeaders = nullptr;
    QXList *m_responseHeaders = nullptr;
    QXList *m_cookies = nullptr;
    char *m_reqBuf = nullptr;
    size_t m_reqLen = 0;
    size_t m_reqCap = 0;
    size_t m_reqSent = 0;
    char *m_respBuf = nullptr;
    int m_respLen = 0;
    int m_respCap = 0;
    int m_respPos = 0;  // start of the bytes not yet consumed
    char *m_method = nullptr;
    char *m_uri = nullptr;
    char *m_version = nullptr;
    char *m_rawLine1 = nullptr;
    char *m_rawLine2 = nullptr;
    int m_errorKind = 0;
    int m_errorCode = 0;
    bool m_answered = false;  // finish_answer ran since the last request
};

#endif  // WEXL_GWCLIENT_HTTP_REQUEST_H
