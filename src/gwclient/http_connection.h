// One TCP connection from the gateway client to the gateway, direct or
// through an HTTP proxy's CONNECT tunnel, secured with the TLS layer. It is a
// state machine that advances one step at a time on a non-blocking socket;
// timed_connect wraps it in a poll loop. It also moves the bytes of the
// request engine, over TLS when a session exists, over the plain socket
// otherwise, and can be kept open across requests.
#ifndef WEXL_GWCLIENT_HTTP_CONNECTION_H
#define WEXL_GWCLIENT_HTTP_CONNECTION_H

#include <stddef.h>
#include <sys/socket.h>

struct QXSSL;
struct QXSSLContext;
struct ProxySettings;
class QXHTTPRequester;
class QXUtilMemPool;

// Step results shared by the connection and the request engine.
enum {
    QXHTTP_COMPLETE = 0,     // the step is finished
    QXHTTP_IN_PROGRESS = 1,  // wait as wantRead/wantWrite say, then call again
    QXHTTP_ERROR = 2,        // failed; the object records why
};

// Default time-outs, in seconds.
enum {
    QXHTTP_CONNECT_TIMEOUT = 30,
    QXHTTP_REQUEST_TIMEOUT = 30,
};

// Connection states (m_state).
enum {
    QXCONN_START = 0,           // no socket
    QXCONN_TCP_CONNECTING = 1,  // non-blocking connect under way
    QXCONN_PROXY_CONNECT = 2,   // sending CONNECT
    QXCONN_PROXY_RESPONSE = 3,  // reading the proxy's response head
    QXCONN_PROXY_HANDLE = 4,    // draining the proxy body, acting on its status
    QXCONN_SSL_CONNECT = 5,     // TLS handshake
    QXCONN_CONNECTED = 6,
};

// Error kinds (get_error_kind); get_sys_err gives the code.
enum {
    QXCONN_ERR_SYSTEM = 1,        // errno, 110 for a time-out, or 0 (proxy closed early)
    QXCONN_ERR_PROXY_IO = 2,      // CONNECT not sent or its answer not read
    QXCONN_ERR_PROXY_AUTH = 3,    // proxy wants credentials we cannot give
    QXCONN_ERR_PROXY_STATUS = 4,  // proxy answered other than 200/407
    QXCONN_ERR_TLS = 5,           // TLS layer status code
};

// Writes `name` as used in the Host header and the CONNECT target: as it is
// without ":", in brackets when it is an IPv6 literal (normalised first when
// it also holds a "."). Always NUL-terminates when outSize > 0 (cut to fit;
// the system's buffers are 1025 bytes). Answers `out`.
char *format_host_name(const char *name, char *out, size_t outSize);

// The one wait of the gateway client, used by connecting, the tunnel and
// the request engine alike: polls `fd` for `events` until it is ready or
// the monotonic deadline passes; an interrupted poll (EINTR, EAGAIN) waits
// again for the rest. Answers 1 when ready, 0 when the deadline passed, -1
// when poll failed (errno kept).
int qxhttp_wait(int fd, short events, long deadlineMs);

class QXHTTPConnection {
public:
    // Addresses are copied when their length is 1..128 bytes, otherwise left
    // all zero (a zero local address means no bind). hostName is copied; it
    // is logged, used as the CONNECT target and as the TLS server name.
    QXHTTPConnection(const struct sockaddr *server, socklen_t serverLen, const char *hostName,
                     const struct sockaddr *local, socklen_t localLen);
    // Closes a still open socket; call disconnect() first to release the TLS
    // session properly.
    ~QXHTTPConnection();
    QXHTTPConnection(const QXHTTPConnection &) = delete;
    QXHTTPConnection &operator=(const QXHTTPConnection &) = delete;

    // Not owned; both must outlive the connection. Set before connecting.
    void set_ssl_context(QXSSLContext *context) { m_sslContext = context; }
    void set_proxy(ProxySettings *proxy) { m_proxy = proxy; }
    // Handshake budget handed to the TLS layer (default 60 s).
    void set_handshake_timeout(int seconds) { m_handshakeTimeout = seconds; }

    // Stores the flag and applies it to an open socket. QXHTTP_ERROR (kind 1,
    // errno) when fcntl fails, else QXHTTP_COMPLETE.
    int set_non_blocking(bool on);
    // Set by the request engine after every response head.
    void set_reusable(bool on) { m_reusable = on; }

    // One step of the state machine; reuses a live connection in state 6
    // while reusable. Any failure except kind 3 disconnects.
    int do_connect();
    // Repeats do_connect with waits until done, within one deadline of
    // timeoutSec for everything: TCP, the proxy tunnel with its
    // authentication rounds and the TLS handshake (which gets what is left,
    // at most the handshake budget). Running out of time fails with kind 1
    // / 110.
    int timed_connect(int timeoutSec = QXHTTP_CONNECT_TIMEOUT);

    // Move bytes from/to buffer + *count up to length; *count is the running
    // total (the caller sets it, normally to 0). timeoutSec 0 makes one
    // attempt. COMPLETE when done (for recv with timeout 0: when at least
    // one byte came), ERROR on failure or peer close (kind 1 with the code),
    // IN_PROGRESS when time ran out (kind 1, code 110).
    int timed_send(const void *buffer, size_t length, size_t *count, int timeoutSec);
    int timed_recv(void *buffer, size_t length, size_t *count, int timeoutSec);

    // Releases the TLS session, closes the socket, back to state 0 and
    // reusable. Safe to call at any time.
    void disconnect();

    int get_socket() const { return m_socket; }
    int get_state() const { return m_state; }
    int get_error_kind() const { return m_errorKind; }
    int get_sys_err() const { return m_sys_err; }
    const char *get_host_name() const { return m_hostName; }
    bool want_read() const { return m_wantRead; }
    bool want_write() const { return m_wantWrite; }
    bool is_reusable() const { return m_reusable; }
    // Bytes already decrypted and waiting in the TLS session: readable
    // although the socket may not poll readable.
    int pending_bytes() const;
    ProxySettings *get_proxy() const { return m_proxy; }
    // The requester of the CONNECT exchange (null before the first tunnel);
    // proxy authentication reads its response and sets its headers.
    QXHTTPRequester *get_proxy_requester() const { return m_proxyRequester; }

    // Proxy authentication round and scheme (0 none, 1 NTLM, 2 Basic),
    // advanced by handle_proxy_auth, reset here after connects and tunnels.
    int authRound = 0;
    int authScheme = 0;

private:
    bool is_connected();
    int state_start_connection();
    int state_continue_connection();
    int state_proxy_connect();
    int state_proxy_get_response();
    int state_proxy_handle_response();
    int state_ssl_connect();
    int open_connection();
    int handle_complete_connection();
    int create_ssl_session();
    int read_refusal_body();
    int fail(int kind, int code);
    // One read of at most `rest` bytes: QXHTTP_COMPLETE with *got bytes (0
    // when none are there yet), or QXHTTP_ERROR when the peer closed or the
    // read failed (the error recorded).
    int receive_some(char *at, size_t rest, size_t *got);
    int wait_socket(bool forWrite, int msLeft, const char *module);

    int m_socket = -1;
    QXSSL *m_ssl = nullptr;
    QXSSLContext *m_sslContext = nullptr;
    ProxySettings *m_proxy = nullptr;
    bool m_proxyCloses = false;  // the proxy's answer said it closes the connection
    bool m_proxyClosed = false;  // this connection cannot carry another CONNECT
    bool m_wantRead = false;
    bool m_wantWrite = false;
    bool m_reusable = true;
    bool m_nonBlocking = false;
    struct sockaddr_storage m_serverAddr;
    socklen_t m_serverAddrLen = 0;
    struct sockaddr_storage m_localAddr;
    socklen_t m_localAddrLen = 0;
    char *m_hostName = nullptr;
    QXHTTPRequester *m_proxyRequester = nullptr;
    QXUtilMemPool *m_proxyPool = nullptr;
    int m_errorKind = 0;
    int m_sys_err = 0;
    int m_state = QXCONN_START;
    int m_handshakeTimeout = 60;
    long m_deadlineMs = 0;  // timed_connect's deadline while it runs, else 0
};

#endif  // WEXL_GWCLIENT_HTTP_CONNECTION_H
