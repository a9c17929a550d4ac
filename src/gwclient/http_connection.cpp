// Connection state machine of the gateway HTTP client: TCP connect (direct
// or to a proxy), the CONNECT tunnel exchange, the TLS handshake, reuse of a
// kept-alive connection, and the timed byte movers used by the requester.
#include "gwclient/http_connection.h"

#include "gwclient/http_request.h"
#include "gwclient/proxy_auth.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/str.h"
#include "trust/qxssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

namespace {

// Tag passed to QXLOG by most of this file's log calls; a few calls use the method's own name
// instead.
const char kModule[] = "http_connection";

// Size of the buffer that holds the formatted host name for the CONNECT line and its Host header;
// format_host_name cuts longer names to fit.
enum { kHostBufferSize = 1025 };

// True when the address is usable: a non-zero IPv4 address or any non-zero
// word of an IPv6 address.
bool address_is_set(const struct sockaddr_storage &addr) {
    // Only AF_INET and AF_INET6 can count as set. Storage zeroed by copy_address has family 0, so
    // an absent local address answers false and open_connection skips bind.
    if (addr.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in &>(addr).sin_addr.s_addr != 0;
    }
    if (addr.ss_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(addr).sin6_addr;
        for (unsigned char byte : a.s6_addr)
            if (byte != 0) return true;
    }
    return false;
}

// Any other family gets the whole storage size.
socklen_t address_length(const struct sockaddr_storage &addr) {
    if (addr.ss_family == AF_INET) return sizeof(sockaddr_in);
    if (addr.ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return sizeof(addr);
}

// Answers the port in host byte order, or 0 for any other family.
int address_port(const struct sockaddr_storage &addr) {
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(addr).sin6_port);
    return 0;
}

// Numeric host text of an address; "" when it has none.
void numeric_host(const struct sockaddr_storage &addr, char *out, size_t outSize) {
    // The output starts empty so that a failed or unsupported lookup still leaves a printable
    // string; these texts are used only for logging here.
    out[0] = '\0';
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return;
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&addr), address_length(addr), out,
                    static_cast<socklen_t>(outSize), nullptr, 0, NI_NUMERICHOST) != 0)
        out[0] = '\0';
}

void copy_address(struct sockaddr_storage &target, socklen_t &targetLen,
                  const struct sockaddr *source, socklen_t sourceLen) {
    // Zeroing first means a null, empty or oversized source leaves family 0, which every helper
    // above treats as unset. A shorter source leaves the bytes after it zero.
    memset(&target, 0, sizeof(target));
    targetLen = 0;
    if (source && sourceLen >= 1 && sourceLen <= sizeof(target)) {
        memcpy(&target, source, sourceLen);
        targetLen = sourceLen;
    }
}

}  // namespace

// Waits for `events` until the absolute monotonic deadline in ms. Answers 1 when poll reports
// anything (error and hangup flags included), 0 once the deadline has passed, and -1 with errno
// set on any other poll failure. Example: deadline 5000 with the clock at 4200 polls for 800 ms.
int qxhttp_wait(int fd, short events, long deadlineMs) {
    for (;;) {
        long left = deadlineMs - MonotonicMs();
        if (left < 0) left = 0;
        struct pollfd pfd = {fd, events, 0};
        int pr = poll(&pfd, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (pr > 0) return 1;
        if (pr == 0) {
            // A zero result after a zero-length poll means the deadline has truly passed.
            if (left == 0) return 0;
            continue;  // woke early by the clock's rounding: wait for the rest
        }
        // Interrupted or retryable polls loop until the deadline, then count as a timeout.
        if (errno == EINTR || errno == EAGAIN) {
            if (MonotonicMs() >= deadlineMs) return 0;
            continue;
        }
        return -1;
    }
}

// Writes a name fit for "host:port" into out and answers out. Text without ':' (a host name or
// IPv4 address) is copied unchanged; anything with ':' is bracketed, so "::1" becomes "[::1]". A
// null name gives "".
char *format_host_name(const char *name, char *out, size_t outSize) {
    if (!out || outSize == 0) return out;
    out[0] = '\0';
    if (!name) return out;
    if (!strchr(name, ':')) {
        strlcpy(out, name, outSize);
        return out;
    }
    char numeric[NI_MAXHOST];
    const char *text = name;
    // If the numeric parse or the print fails, the name is bracketed as given.
    if (strchr(name, '.')) {
        // An IPv4-mapped or embedded form: print it back the canonical way.
        struct addrinfo hints = {};
        hints.ai_flags = AI_NUMERICHOST;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
            if (getnameinfo(res->ai_addr, res->ai_addrlen, numeric, sizeof(numeric), nullptr, 0,
                            NI_NUMERICHOST) == 0)
                text = numeric;
            freeaddrinfo(res);
        }
    }
    snprintf(out, outSize, "[%s]", text);
    return out;
}

QXHTTPConnection::QXHTTPConnection(const struct sockaddr *server, socklen_t serverLen,
                                   const char *hostName, const struct sockaddr *local,
                                   socklen_t localLen) {
    // Both addresses are copied by value; a bad length leaves that address unset instead of
    // failing.
    copy_address(m_serverAddr, m_serverAddrLen, server, serverLen);
    copy_address(m_localAddr, m_localAddrLen, local, localLen);
    // A null host name is stored as "" so that the logging and the CONNECT line always have a
    // string.
    m_hostName = strdup(hostName ? hostName : "");
}

QXHTTPConnection::~QXHTTPConnection() {
    QXLOG("~QXHTTPConnection", QXLOG_DEBUG, "Inside the destructor. m_socket:%d", m_socket);
    free(m_hostName);
    // The TLS session is freed before its socket is closed, the same order disconnect uses.
    if (m_ssl) {
        // The owner normally disconnects first; never leak the session.
        QXSSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_socket >= 0) {
        QXLOG("~QXHTTPConnection", QXLOG_DEBUG, "Closing the socket:%d", m_socket);
        close(m_socket);
        m_socket = -1;
    }
    // The requester is deleted before the pool it was built on.
    delete m_proxyRequester;
    delete m_proxyPool;
}

// Records the error class and code and always answers QXHTTP_ERROR, so callers can write `return
// fail(...)`.
int QXHTTPConnection::fail(int kind, int code) {
    m_errorKind = kind;
    m_sys_err = code;
    return QXHTTP_ERROR;
}

int QXHTTPConnection::set_non_blocking(bool on) {
    // The wish is stored even with no socket, and open_connection applies it to the next socket it
    // makes.
    m_nonBlocking = on;
    if (m_socket < 0) return QXHTTP_COMPLETE;
    // Flags are changed only when O_NONBLOCK differs from the wish.
    int flags = fcntl(m_socket, F_GETFL, 0);
    if (flags < 0) return fail(QXCONN_ERR_SYSTEM, errno);
    bool isOn = (flags & O_NONBLOCK) != 0;
    if (isOn == on) return QXHTTP_COMPLETE;
    if (fcntl(m_socket, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0)
        return fail(QXCONN_ERR_SYSTEM, errno);
    return QXHTTP_COMPLETE;
}

int QXHTTPConnection::pending_bytes() const {
    // Bytes the TLS layer already holds; timed_recv reads them without polling, because the socket
    // can be quiet while data waits. Plain connections always answer 0.
    return m_ssl ? QXSSL_pending(m_ssl) : 0;
}

// Zero-timeout check that the socket can take a write. The peer-hangup flag is asked for only once
// the connection is fully set up.
bool QXHTTPConnection::is_connected() {
    if (m_socket < 0) return false;
    struct pollfd pfd = {m_socket, POLLOUT, 0};
    if (m_state == QXCONN_CONNECTED) pfd.events |= POLLRDHUP;
    int rc = poll(&pfd, 1, 0);
    if (rc != 1 || !(pfd.revents & POLLOUT)) return false;
    // An established connection whose peer has hung up (an idle keep-alive
    // connection the server closed) would fail the next request: re-make it.
    if (m_state == QXCONN_CONNECTED && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return false;
    return true;
}

int QXHTTPConnection::do_connect() {
    // A connection that is not reusable, has never started, or has died is torn down. disconnect
    // resets the state to QXCONN_START and reusable to true, so the switch below starts over.
    if (!m_reusable || m_state == QXCONN_START || !is_connected()) {
        if (m_state != QXCONN_START)
            QXLOG(kModule, QXLOG_PARA, "is_connected failed: state %d", m_state);
        disconnect();
    }
    // Cleared on each step, so after an IN_PROGRESS answer the flags show only what the current
    // step waits for.
    m_wantRead = false;
    m_wantWrite = false;

    int rc;
    // Runs one step from the saved state; each step may chain straight into the next. Callers
    // repeat while QXHTTP_IN_PROGRESS is answered, waiting on m_wantRead and m_wantWrite.
    switch (m_state) {
        case QXCONN_START:
            rc = state_start_connection();
            break;
        case QXCONN_TCP_CONNECTING:
            rc = state_continue_connection();
            break;
        case QXCONN_PROXY_CONNECT:
            rc = state_proxy_connect();
            break;
        case QXCONN_PROXY_RESPONSE:
            rc = state_proxy_get_response();
            break;
        case QXCONN_PROXY_HANDLE:
            rc = state_proxy_handle_response();
            break;
        case QXCONN_SSL_CONNECT:
            rc = state_ssl_connect();
            break;
        case QXCONN_CONNECTED:
            rc = QXHTTP_COMPLETE;
            break;
        default:
            rc = fail(QXCONN_ERR_SYSTEM, EINVAL);
            break;
    }
    // A proxy-auth failure keeps the socket and state as they are; every other error closes the
    // connection and resets the machine.
    if (rc == QXHTTP_ERROR && m_socket >= 0 && m_errorKind != QXCONN_ERR_PROXY_AUTH) {
        QXLOG(kModule, QXLOG_PARA, "do_connect error: state %d, err %d", m_state, m_errorKind);
        disconnect();
    }
    return rc;
}

int QXHTTPConnection::state_start_connection() {
    QXLOG(kModule, QXLOG_PARA, "Entering state_start_connection");
    // A connect that finishes at once goes straight on to the proxy or TLS stage. One still in
    // flight waits for writability in QXCONN_TCP_CONNECTING. Errors pass through unchanged.
    int rc = open_connection();
    if (rc == QXHTTP_COMPLETE) return handle_complete_connection();
    if (rc == QXHTTP_IN_PROGRESS) {
        m_state = QXCONN_TCP_CONNECTING;
        m_wantWrite = true;
    }
    return rc;
}

int QXHTTPConnection::state_continue_connection() {
    QXLOG(kModule, QXLOG_PARA, "Entering state_continue_connection");
    int err = 0;
    socklen_t len = sizeof(err);
    // Reached once the socket is ready after a non-blocking connect; SO_ERROR holds the connect's
    // outcome, and a non-zero value becomes the recorded system error.
    if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return fail(QXCONN_ERR_SYSTEM, errno);
    if (err != 0) return fail(QXCONN_ERR_SYSTEM, err);
    return handle_complete_connection();
}

int QXHTTPConnection::open_connection() {
    // A configured proxy with a set address is dialled instead of the server; the server's address
    // is then used only in the CONNECT line.
    const struct sockaddr_storage &target =
        (m_proxy && address_is_set(m_proxy->address)) ? m_proxy->address : m_serverAddr;

    char text[NI_MAXHOST];
    numeric_host(m_serverAddr, text, sizeof(text));
    QXLOG(kModule, QXLOG_PARA, "Remote Address: ip=%s, port=%d, familiy=%d", text,
          address_port(m_serverAddr), m_serverAddr.ss_family);
    QXLOG(kModule, QXLOG_PARA, "Remote Server=%s", m_hostName);
    numeric_host(m_localAddr, text, sizeof(text));
    QXLOG(kModule, QXLOG_PARA, "Local Address: ip=%s, port=%d, familiy=%d", text,
          address_port(m_localAddr), m_localAddr.ss_family);
    numeric_host(target, text, sizeof(text));
    QXLOG(kModule, QXLOG_PARA, "Proxy Address: ip=%s, port=%d, familiy=%d", text,
          address_port(target), target.ss_family);

    // The socket's family follows the address it will dial.
    int fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(QXCONN_ERR_SYSTEM, errno);
    // A set local address is bound before connecting; a failure closes the new socket so that
    // nothing leaks.
    if (address_is_set(m_localAddr) && bind(fd, reinterpret_cast<const sockaddr *>(&m_localAddr),
                                            address_length(m_localAddr)) < 0) {
        int err = errno;
        close(fd);
        return fail(QXCONN_ERR_SYSTEM, err);
    }
    if (m_nonBlocking) {
        QXLOG(kModule, QXLOG_PARA, "Setting socket to non-blocking mode");
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            int err = errno;
            close(fd);
            return fail(QXCONN_ERR_SYSTEM, err);
        }
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&target), address_length(target)) < 0) {
        int err = errno;
        // The connect is still in flight on a non-blocking socket. The descriptor is kept, and
        // m_socket is assigned only on this path or after success, so a failed attempt leaves the
        // member untouched.
        if (err == EINPROGRESS || err == EAGAIN) {
            m_socket = fd;
            QXLOG("open_connection", QXLOG_INFO, "Setting m_socket to %d", m_socket);
            return QXHTTP_IN_PROGRESS;
        }
        QXLOG(kModule, QXLOG_ERROR, "socket connect() Failed with error =%d (%x)", err, err);
        close(fd);
        return fail(QXCONN_ERR_SYSTEM, err);
    }
    m_socket = fd;
    QXLOG("open_connection", QXLOG_INFO, "Setting m_socket to %d", m_socket);
    // Only a connect that completes at once resets authRound, which is why the 407 path saves and
    // restores it.
    authRound = 0;
    return QXHTTP_COMPLETE;
}

int QXHTTPConnection::create_ssl_session() {
    // On failure any partly built session is freed, so m_ssl is either null or a complete session.
    int rc = QXSSL_create(&m_ssl, m_sslContext, m_socket);
    if (rc != QXSSL_OK) {
        if (m_ssl) {
            QXSSL_free(m_ssl);
            m_ssl = nullptr;
        }
        return fail(QXCONN_ERR_TLS, rc);
    }
    return QXHTTP_COMPLETE;
}

int QXHTTPConnection::handle_complete_connection() {
    // With a proxy, the CONNECT request is built once and is only reset for later rounds, such as
    // a resend after a 407.
    if (m_proxy) {
        QXLOG(kModule, QXLOG_PARA, "Starting proxy negotiation");
        if (m_proxyRequester) {
            m_proxyRequester->reset_for_next_request();
        } else {
            // The pool is made lazily and lives until the destructor, together with the requester
            // built on it.
            if (!m_proxyPool) m_proxyPool = new QXUtilMemPool();
            m_proxyRequester = new QXHTTPRequester(m_proxyPool);
            char host[kHostBufferSize];
            format_host_name(m_hostName, host, sizeof(host));
            // Sized for the host plus ":port" or the "Host: " prefix. Example: host "::1" and port
            // 443 give the URI "[::1]:443" and the header "Host: [::1]".
            char line[kHostBufferSize + 32];
            snprintf(line, sizeof(line), "%s:%d", host, address_port(m_serverAddr));
            m_proxyRequester->set_method("CONNECT");
            m_proxyRequester->set_uri(line);
            m_proxyRequester->set_version("1.1");
            m_proxyRequester->set_raw_line_1("User-Agent: Mozilla/4.0");
            snprintf(line, sizeof(line), "Host: %s", host);
            m_proxyRequester->set_raw_line_2(line);
            m_proxyRequester->noConnect = true;
        }
        m_state = QXCONN_PROXY_CONNECT;
        return state_proxy_connect();
    }
    // Without a proxy, TLS starts directly over the new TCP connection.
    if (create_ssl_session() != QXHTTP_COMPLETE) return QXHTTP_ERROR;
    m_state = QXCONN_SSL_CONNECT;
    return state_ssl_connect();
}

int QXHTTPConnection::state_proxy_connect() {
    QXLOG(kModule, QXLOG_PARA, "Entering state_proxy_connect (requester state = %d)",
          m_proxyRequester->m_state);
    // The CONNECT request is sent over this connection; the requester's own read and write wishes
    // are merged in on a partial send.
    int rc = m_proxyRequester->do_request(this, nullptr);
    if (rc == QXHTTP_IN_PROGRESS) {
        // The CONNECT request is partly sent: wait until more can be written.
        m_wantWrite = m_wantWrite || m_proxyRequester->wantWrite;
        m_wantRead = m_wantRead || m_proxyRequester->wantRead;
        return rc;
    }
    // A requester failure becomes a proxy I/O error carrying the requester's system code.
    if (rc == QXHTTP_ERROR) {
        int code = 0;
        m_proxyRequester->get_error(&code);
        QXLOG(kModule, QXLOG_WARN, "do_request failed with system error %d", code);
        return fail(QXCONN_ERR_PROXY_IO, code);
    }
    // The close flags describe only the answer about to be read, so they are cleared for every
    // round.
    m_proxyCloses = false;
    m_proxyClosed = false;
    m_state = QXCONN_PROXY_RESPONSE;
    QXLOG(kModule, QXLOG_PARA, "Entering state_proxy_get_response");
    return state_proxy_get_response();
}

int QXHTTPConnection::state_proxy_get_response() {
    int rc = m_proxyRequester->get_response_headers(this, 0);
    if (rc == QXHTTP_IN_PROGRESS) {
        m_wantRead = true;
        return rc;
    }
    if (rc == QXHTTP_ERROR) {
        int code = 0;
        m_proxyRequester->get_error(&code);
        QXLOG(kModule, QXLOG_WARN, "get_response_headers failed with error %d", code);
        return fail(QXCONN_ERR_PROXY_IO, code);
    }
    // Either header carrying "close" marks that the proxy will drop the connection after this
    // answer; read_refusal_body then skips draining the body.
    if (const char *pc = m_proxyRequester->get_response_header("Proxy-Connection")) {
        if (strcasecmp(pc, "close") == 0) m_proxyCloses = true;
    }
    if (const char *c = m_proxyRequester->get_response_header("Connection")) {
        if (strcasecmp(c, "close") == 0) m_proxyCloses = true;
    }
    m_state = QXCONN_PROXY_HANDLE;
    return state_proxy_handle_response();
}

namespace {

// Takes the body of a proxy's refusal and drops it, up to a bound: a
// longer page costs a new connection instead of an unbounded read.
class DiscardSink : public QXBodySink {
public:
    // Counts every byte and answers false once the total passes 64 KiB. Example: chunks of 40000
    // and 30000 bytes give true, then false.
    bool write(const char *, size_t n) override {
        m_taken += n;
        return m_taken <= kMaxRefusalBody;
    }

private:
    enum { kMaxRefusalBody = 64 * 1024 };
    size_t m_taken = 0;
};

}  // namespace

// After a 200 the tunnel starts at once: a 2xx answer to CONNECT has no
// body, whatever Content-Length it carries. Another answer's body is read
// by the request engine (so that a kept connection can carry the next
// round) when its end can be found; otherwise the connection cannot carry
// another request and counts as closed.
int QXHTTPConnection::read_refusal_body() {
    QXHTTPRequester *rq = m_proxyRequester;
    // A proxy that closes, or a negative contentRemaining (a body whose end cannot be found),
    // leaves nothing to reuse: the connection is marked closed and nothing is read.
    if (m_proxyCloses || rq->contentRemaining < 0) {
        m_proxyClosed = true;
        return QXHTTP_COMPLETE;
    }
    // The body is drained only while the requester is reading one.
    if (rq->m_state != QXREQ_READING_BODY) return QXHTTP_COMPLETE;
    DiscardSink sink;
    int rc = rq->read_body_step(this, &sink);
    if (rc == QXHTTP_IN_PROGRESS) {
        m_wantRead = true;
        return rc;
    }
    // A failed drain, including the sink's size bound, also marks the connection closed, so a 407
    // reconnects instead of reusing it.
    if (rc == QXHTTP_ERROR) m_proxyClosed = true;
    return QXHTTP_COMPLETE;
}

int QXHTTPConnection::state_proxy_handle_response() {
    QXLOG(kModule, QXLOG_PARA, "Entering state_proxy_handle_response");
    int status = m_proxyRequester->statusCode;
    // Any refusal's body is drained first, so a kept connection starts the next round at a clean
    // boundary.
    if (status != 200) {
        int rc = read_refusal_body();
        if (rc != QXHTTP_COMPLETE) return rc;
    }

    if (status == 407) {
        std::unique_ptr<QXUtilMemPool> scratchPool(new QXUtilMemPool());
        // A failed auth setup is reported as QXCONN_ERR_PROXY_AUTH, the one error after which
        // do_connect keeps the socket.
        if (!handle_proxy_auth(this, scratchPool.get())) return fail(QXCONN_ERR_PROXY_AUTH, 0);
        // A new TCP connection is made when the proxy closed or authRound is below 2. Example:
        // with authRound 0 the proxy is redialled even if it kept the connection; at 2 or more a
        // still-open connection carries the resent CONNECT.
        if (m_proxyClosed || authRound < 2) {
            QXLOG(kModule, QXLOG_INFO, "start another connection");
            close(m_socket);
            m_socket = -1;
            QXLOG(kModule, QXLOG_PARA, "Entering state_start_connection");
            // A connect that completes at once starts the rounds afresh;
            // this one continues them, or every 407 would be round 0 again
            // and the proxy would be asked for ever.
            int round = authRound;
            int rc = open_connection();
            authRound = round;
            if (rc == QXHTTP_IN_PROGRESS) {
                m_state = QXCONN_TCP_CONNECTING;
                m_wantWrite = true;
                return rc;
            }
            if (rc != QXHTTP_COMPLETE) return rc;
        } else {
            QXLOG(kModule, QXLOG_INFO, "continue connection");
        }
        // handle_complete_connection resets the requester and sends CONNECT again.
        return handle_complete_connection();
    }
    // Any refusal other than 407 is final, and its body has already been drained.
    if (status != 200) {
        QXLOG(kModule, QXLOG_INFO, "HTTP response code: %d", status);
        return fail(QXCONN_ERR_PROXY_STATUS, 0);
    }
    if (m_proxyRequester->buffered_bytes() > 0) {
        // Bytes behind the 200 cannot be the gateway's: it has not been
        // sent anything yet.
        QXLOG(kModule, QXLOG_ERROR, "The proxy sent %d bytes after its 200 answer to CONNECT",
              m_proxyRequester->buffered_bytes());
        return fail(QXCONN_ERR_PROXY_IO, EPROTO);
    }
    // The tunnel is up: TLS runs through it to the gateway, and the auth rounds start again for a
    // later connection.
    if (create_ssl_session() != QXHTTP_COMPLETE) return QXHTTP_ERROR;
    QXLOG(kModule, QXLOG_INFO, "CONNECT negotiation complete");
    m_state = QXCONN_SSL_CONNECT;
    authRound = 0;
    return state_ssl_connect();
}

int QXHTTPConnection::state_ssl_connect() {
    QXLOG(kModule, QXLOG_PARA, "Entering state_ssl_connect");
    // Under timed_connect the handshake gets what is left of its deadline,
    // so connecting, the tunnel and TLS together stay within one budget.
    int budget = m_handshakeTimeout;
    if (m_deadlineMs > 0) {
        // Whole seconds left, rounded up; for example 2300 ms left gives 3 s. A passed deadline
        // still gives 1 s, and the result never exceeds m_handshakeTimeout. Outside timed_connect
        // m_deadlineMs is 0, so the full timeout applies.
        long left = (m_deadlineMs - MonotonicMs() + 999) / 1000;
        if (left < 1) left = 1;
        if (left < budget) budget = static_cast<int>(left);
    }
    int rc = QXSSL_connect(m_ssl, m_hostName, budget);
    if (rc == QXSSL_OK) {
        QXLOG(kModule, QXLOG_PARA, "Returning QXHTTP_COMPLETE from state_ssl_connect");
        m_state = QXCONN_CONNECTED;
        return QXHTTP_COMPLETE;
    }
    // The handshake needs the socket again; timed_connect waits for it and calls back into this
    // state.
    if (rc == QXSSL_E_WOULD_BLOCK) {
        m_wantWrite = true;
        QXLOG(kModule, QXLOG_PARA, "Returning QXHTTP_IN_PROGRESS from state_ssl_connect");
        return QXHTTP_IN_PROGRESS;
    }
    fail(QXCONN_ERR_TLS, rc);
    QXLOG(kModule, QXLOG_ERROR, "Returning QXHTTP_ERROR from state_ssl_connect");
    return QXHTTP_ERROR;
}

int QXHTTPConnection::timed_connect(int timeoutSec) {
    char proxyText[NI_MAXHOST] = "";
    int proxyPort = 0;
    if (m_proxy) {
        numeric_host(m_proxy->address, proxyText, sizeof(proxyText));
        proxyPort = address_port(m_proxy->address);
    }
    QXLOG(kModule, QXLOG_PARA,
          "Starting a timed connect with SSL session %p, proxy %s:%d, and timeout %d",
          static_cast<void *>(m_sslContext), m_proxy ? proxyText : "(null)", proxyPort, timeoutSec);

    // A zero or negative timeout sets the deadline to now, so every step after the first gets only
    // a zero-length poll.
    const long deadline = MonotonicMs() + (timeoutSec > 0 ? timeoutSec : 0) * 1000L;
    m_deadlineMs = deadline;
    int rc;
    for (;;) {
        rc = do_connect();
        if (rc != QXHTTP_IN_PROGRESS) break;
        // Readability is always watched, because a proxy answer or a TLS reply arrives as data.
        short events = static_cast<short>(POLLIN | (m_wantWrite ? POLLOUT : 0));
        int pr = qxhttp_wait(m_socket, events, deadline);
        if (pr < 0) {
            rc = fail(QXCONN_ERR_SYSTEM, errno);
            break;
        }
        if (pr == 0) {
            QXLOG("timed_connect", QXLOG_WARN, "select/poll system call timed out for socket:%d",
                  m_socket);
            rc = fail(QXCONN_ERR_SYSTEM, ETIMEDOUT);
            break;
        }
    }
    // The deadline is cleared so that handshakes outside timed_connect use their full timeout.
    m_deadlineMs = 0;
    return rc;
}

// A send waits for room to write (and for data only when asked to), a
// receive for data (and for room only when asked to): polling a blocked send
// for readability alone would sleep through the time it has.
int QXHTTPConnection::wait_socket(bool forWrite, int msLeft, const char *module) {
    // Answers 1 when ready and 0 on timeout; -1 means poll failed and the error has been recorded.
    short events = static_cast<short>(forWrite ? (POLLOUT | (m_wantRead ? POLLIN : 0))
                                               : (POLLIN | (m_wantWrite ? POLLOUT : 0)));
    int pr = qxhttp_wait(m_socket, events, MonotonicMs() + msLeft);
    if (pr >= 0) return pr;
    int err = errno;
    QXLOG(module, QXLOG_ERROR, "select failed with return value:%d, error:%d for socket:%d", pr,
          err, m_socket);
    fail(QXCONN_ERR_SYSTEM, err);
    return -1;
}

// *count is the progress made so far and is kept across calls, so after QXHTTP_IN_PROGRESS a
// caller can call again to finish. Example: length 100, a first send of 40, a wait, then 60 more
// answers complete.
int QXHTTPConnection::timed_send(const void *buffer, size_t length, size_t *count, int timeoutSec) {
    if (!buffer || !count) return fail(QXCONN_ERR_SYSTEM, EINVAL);
    const char *bytes = static_cast<const char *>(buffer);
    time_t start = MonotonicSeconds();
    for (;;) {
        if (*count < length) {
            int code = 0;
            size_t rest = length - *count;
            if (m_ssl) {
                uint64_t sent = 0;
                code = QXSSL_send(m_ssl, bytes + *count, rest, &sent);
                *count += static_cast<size_t>(sent);
            } else {
                // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE
                // signal.
                ssize_t n = send(m_socket, bytes + *count, rest, MSG_NOSIGNAL);
                if (n >= 0) {
                    *count += static_cast<size_t>(n);
                } else {
                    code = errno;
                    // Would-block and interrupted sends become EAGAIN, which means wait and retry.
                    if (code == EWOULDBLOCK || code == EINTR) code = EAGAIN;
                }
            }
            if (code != 0 && code != EAGAIN) return fail(QXCONN_ERR_SYSTEM, code);
        }
        if (*count >= length) return QXHTTP_COMPLETE;

        int elapsed = ElapsedSecondsSince(start);
        // Time is counted in whole seconds, so a zero timeout allows one attempt and no waiting.
        if (elapsed >= timeoutSec) break;
        if (wait_socket(true, (timeoutSec - elapsed) * 1000, "timed_send") < 0) return QXHTTP_ERROR;
    }
    // A timeout answers QXHTTP_IN_PROGRESS, not an error, with ETIMEDOUT recorded and the partial
    // count kept.
    m_errorKind = QXCONN_ERR_SYSTEM;
    m_sys_err = ETIMEDOUT;
    return QXHTTP_IN_PROGRESS;
}

// Makes one read attempt. It answers complete with *got 0 when nothing was ready, and an error
// when the peer closed or the read failed.
int QXHTTPConnection::receive_some(char *at, size_t rest, size_t *got) {
    *got = 0;
    int code = 0;
    if (m_ssl) {
        uint64_t received = 0;
        code = QXSSL_recv(m_ssl, at, rest, &received);
        *got = static_cast<size_t>(received);
    } else {
        ssize_t n = recv(m_socket, at, rest, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
        } else {
            // Only a failed recv has a meaningful errno; a zero return is an orderly close.
            int err = n < 0 ? errno : 0;
            QXLOG(kModule, QXLOG_DEBUG, "recv() errcode: %d, return value: %d", err,
                  static_cast<int>(n));
            if (n == 0) {
                // The peer closed: reported like the TLS layer does.
                m_errorKind = QXCONN_ERR_SYSTEM;
                m_sys_err = ECONNRESET;
                QXLOG(kModule, QXLOG_ERROR, "%s: Returning QXHTTP_ERROR", "timed_recv");
                return QXHTTP_ERROR;
            }
            code = (err == EWOULDBLOCK || err == EINTR) ? EAGAIN : err;
        }
    }
    if (code != 0 && code != EAGAIN) {
        QXLOG("timed_recv", QXLOG_ERROR,
              "QXSSL_recv()/recv() failed with return value:%d for socket:%d", code, m_socket);
        return fail(QXCONN_ERR_SYSTEM, code);
    }
    return QXHTTP_COMPLETE;
}

// before marks the count at entry, so the zero-timeout rule below can tell whether this call made
// progress.
int QXHTTPConnection::timed_recv(void *buffer, size_t length, size_t *count, int timeoutSec) {
    if (!buffer || !count) return fail(QXCONN_ERR_SYSTEM, EINVAL);
    char *bytes = static_cast<char *>(buffer);
    size_t before = *count;
    time_t start = MonotonicSeconds();
    for (;;) {
        if (*count < length) {
            size_t got = 0;
            if (receive_some(bytes + *count, length - *count, &got) != QXHTTP_COMPLETE)
                return QXHTTP_ERROR;
            *count += got;
        }
        if (*count >= length) return QXHTTP_COMPLETE;

        int elapsed = ElapsedSecondsSince(start);
        if (elapsed >= timeoutSec) break;
        // Data already decrypted is read at once instead of waiting on a socket that may stay
        // silent.
        if (pending_bytes() > 0) continue;
        if (wait_socket(false, (timeoutSec - elapsed) * 1000, "timed_recv") < 0)
            return QXHTTP_ERROR;
    }
    // With a zero timeout any new bytes count as success. Example: asking for 4096 and getting 300
    // answers complete with *count advanced by 300, while with a 5 s timeout the same 300 bytes
    // followed by silence answer QXHTTP_IN_PROGRESS.
    if (timeoutSec == 0 && *count > before) return QXHTTP_COMPLETE;
    m_errorKind = QXCONN_ERR_SYSTEM;
    m_sys_err = ETIMEDOUT;
    return QXHTTP_IN_PROGRESS;
}

void QXHTTPConnection::disconnect() {
    QXLOG("disconnect", QXLOG_DEBUG, "Disconnect called on socket:%d", m_socket);
    if (m_socket >= 0) {
        QXLOG("disconnect", QXLOG_DEBUG, "Shutting down and closing the socket:%d", m_socket);
        // The TLS session is freed before the socket it runs on is closed.
        if (m_ssl) {
            QXSSL_free(m_ssl);
            m_ssl = nullptr;
        }
        close(m_socket);
        m_socket = -1;
    }
    // A session left without a socket is freed too, so m_ssl is always null afterwards.
    if (m_ssl) {
        QXSSL_free(m_ssl);
        m_ssl = nullptr;
    }
    // Later do_connect calls start again from a fresh TCP connect; calling this on an idle
    // connection changes nothing else.
    m_state = QXCONN_START;
    m_reusable = true;
}
