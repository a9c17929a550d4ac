// The scripted peer: the listener, the TLS side (own or given certificate,
// optional resumption, the certificate switch), the per-connection script
// runner, the route table and the records every test reads back.
#include "common/scripted_peer.h"

#include "common/home.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/process.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wexltest {

// The whole answer goes out as one chunk, with Content-Length set to the body size. E.g. body "hi"
// with cookie "a=1" ends "Set-Cookie: a=1\r\nContent-Length: 2\r\n\r\nhi".
PeerAnswer PeerAnswer::Page(const std::string &body, const std::vector<std::string> &setCookies) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    for (const std::string &c : setCookies) head += "Set-Cookie: " + c + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    PeerAnswer a;
    a.chunks = {head + body};
    return a;
}

// closeAfter makes answerFromRoutes end the connection after the short body. The client therefore
// meets end of file early: announced 1000 and sent 10 leaves 990 bytes missing.
PeerAnswer PeerAnswer::LyingLength(long announced, size_t sent) {
    PeerAnswer a;
    a.chunks = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n",
                std::string(sent, 'x')};
    a.closeAfter = true;
    return a;
}

// The 64-byte X-Drip header lengthens the head, and every head byte is its own chunk. A head of N
// bytes with pauseMs 50 therefore takes about N times 50 ms. The body follows as one chunk after a
// final pause.
PeerAnswer PeerAnswer::DrippedHead(const std::string &body, int pauseMs) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nX-Drip: " + std::string(64, 'd') + "\r\n\r\n";
    PeerAnswer a;
    for (char c : head) a.chunks.push_back(std::string(1, c));
    a.chunks.push_back(body);
    a.pauseMs = pauseMs;
    return a;
}

PeerAnswer PeerAnswer::Raw(const std::vector<std::string> &chunks, int pauseMs, bool closeAfter) {
    PeerAnswer a;
    a.chunks = chunks;
    a.pauseMs = pauseMs;
    a.closeAfter = closeAfter;
    return a;
}

// ---------------------------------------------------------------- PeerConn

bool PeerConn::resumed() const {
    return m_ssl && SSL_session_reused(m_ssl);
}

// Bytes that OpenSSL has already decrypted sit in its buffer and do not show on the socket. poll
// is therefore skipped when SSL_pending reports some, since it could otherwise wait for data that
// is already here. A read of 0, or an error such as a receive timeout, is reported as closed.
int PeerConn::readSome(int ms) {
    if (!(m_ssl && SSL_pending(m_ssl) > 0)) {
        struct pollfd pfd = {m_fd, POLLIN, 0};
        int pr = poll(&pfd, 1, ms);
        if (pr <= 0) return 0;
    }
    char buf[16384];
    int n = m_ssl ? SSL_read(m_ssl, buf, sizeof(buf))
                  : static_cast<int>(recv(m_fd, buf, sizeof(buf), 0));
    if (n <= 0) return -1;
    m_received.append(buf, static_cast<size_t>(n));
    return n;
}

// The search starts where the last head ended, so pipelined requests that arrive in one read are
// split into successive heads. `idle` counts only consecutive empty 200 ms polls and resets
// whenever data arrives, so idleMs is a span of silence, not of total time.
bool PeerConn::readRequest(std::string *head, int idleMs) {
    size_t from = m_consumed;
    for (int idle = 0; !m_peer.stopping() && (idleMs < 0 || idle < idleMs);) {
        size_t at = m_received.find("\r\n\r\n", from);
        if (at != std::string::npos) {
            *head = m_received.substr(from, at + 4 - from);
            m_consumed = at + 4;
            m_peer.record(*head, m_index);
            return true;
        }
        int n = readSome(200);
        if (n < 0) break;
        idle = n == 0 ? idle + 200 : 0;
    }
    // What came without completing a head is handed out once.
    *head = m_received.substr(from);
    // Everything is marked consumed, so the next call answers only newer bytes.
    m_consumed = m_received.size();
    return false;
}

std::string PeerConn::readHead() {
    std::string head;
    readRequest(&head);
    return head;
}

// The loop writes until every byte has gone, since SSL_write and send may accept fewer bytes than
// asked.
bool PeerConn::write(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n;
        if (m_ssl) {
            n = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        } else {
            n = static_cast<int>(
                ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        }
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The pause comes between chunks, never before the first. If the peer stops midway, the remaining
// chunks are skipped and the call still answers true.
bool PeerConn::send(const PeerAnswer &answer) {
    for (size_t i = 0; i < answer.chunks.size() && !m_peer.stopping(); ++i) {
        if (i > 0 && answer.pauseMs > 0) usleep(answer.pauseMs * 1000);
        if (!write(answer.chunks[i])) return false;
    }
    return true;
}

void PeerConn::stall() {
    while (!m_peer.stopping()) usleep(20000);
}

bool PeerConn::serverStopping() const {
    return m_peer.stopping();
}

void PeerConn::closeNotify() {
    if (m_ssl) SSL_shutdown(m_ssl);
}

// Linger on with a timeout of 0 makes the later close in serve send a reset and discard unsent
// data. This call does not close the socket itself.
void PeerConn::abort() {
    struct linger l = {1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// Bytes received after the last head go upstream first. Each round forwards one read from every
// ready side, and the relay ends when a read gives 0 or fails, or a forward is short. The 50 ms
// poll lets the loop notice the peer stopping.
void PeerConn::relayTo(int port) {
    int up = ConnectLoopback(port, false);
    if (up < 0) return;
    if (m_consumed < m_received.size()) {
        std::string rest = m_received.substr(m_consumed);
        ::send(up, rest.data(), rest.size(), MSG_NOSIGNAL);
    }
    struct pollfd pfd[2] = {{m_fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!m_peer.stopping()) {
        if (poll(pfd, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(pfd[i].fd, buf, sizeof(buf), 0);
            if (n <= 0 || ::send(pfd[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                done = true;
        }
        if (done) break;
    }
    close(up);
}

// ------------------------------------------------------------ ScriptedPeer

namespace {

// A fresh P-256 key and self-signed certificate for CN localhost in `dir`
// under `name`; false when openssl fails.
bool MakeSelfSigned(const std::string &dir, const std::string &name, std::string *cert,
                    std::string *key) {
    *key = dir + "/" + name + ".key";
    *cert = dir + "/" + name + ".pem";
    // "-nodes" leaves the key unencrypted, so MakeContext can load it without a passphrase.
    // Answers true only when openssl exits with 0.
    ProcessOptions o;
    o.argv = {"/usr/bin/openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:P-256",
              "-nodes",
              "-keyout",
              *key,
              "-out",
              *cert,
              "-days",
              "2",
              "-subj",
              "/CN=localhost"};
    o.timeoutMs = 30000;
    return RunProcess(o).status == 0;
}

// With resumption, a session id context and a server-side cache let clients resume, and tickets
// keep OpenSSL's default. Without it, no tickets are issued (0 TLS 1.3 tickets, SSL_OP_NO_TICKET
// for TLS 1.2) and no cache is kept, so every handshake is full. Answers null when the certificate
// or key fails to load.
SSL_CTX *MakeContext(const std::string &cert, const std::string &key, bool resumption) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (resumption) {
        static const unsigned char kContext[] = "wexl-scripted-peer";
        SSL_CTX_set_session_id_context(ctx, kContext, sizeof(kContext) - 1);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    } else {
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    return ctx;
}

}  // namespace

// Owns both contexts and the temporary directory. The directory is removed with rm -rf when the
// peer is destroyed.
struct ScriptedPeer::Tls {
    std::string dir;  // the fresh certificates, when made here
    SSL_CTX *ctx = nullptr;
    SSL_CTX *other = nullptr;
    ~Tls() {
        SSL_CTX_free(ctx);
        SSL_CTX_free(other);
        if (!dir.empty()) {
            ProcessOptions o;
            o.argv = {"/bin/rm", "-rf", dir};
            RunProcess(o);
        }
    }
};

// On any failure the constructor returns before listening, so m_port stays 0 and ok() answers
// false. The MD5 is taken over the DER bytes of the certificate loaded into the context. The
// acceptor thread starts last, after all the state it reads is set.
ScriptedPeer::ScriptedPeer(const Options &options, Script script)
    : m_options(options), m_script(std::move(script)) {
    if (m_options.tls) {
        m_tls.reset(new Tls);
        std::string cert = m_options.certPath, key = m_options.keyPath;
        if (cert.empty() && key.empty()) {
            m_tls->dir = MakeTempDir("peer");
            if (m_tls->dir.empty() || !MakeSelfSigned(m_tls->dir, "peer", &cert, &key)) return;
        }
        m_tls->ctx = MakeContext(cert, key, m_options.resumption);
        if (!m_tls->ctx) return;
        unsigned char *der = nullptr;
        int n = i2d_X509(SSL_CTX_get0_certificate(m_tls->ctx), &der);
        if (n <= 0) return;
        m_certMd5 = DigestHex("MD5", der, (size_t)n);
        OPENSSL_free(der);
    }
    int port = 0;
    m_listen = ListenLoopback(m_options.backlog, &port);
    if (m_listen < 0) return;
    m_port = port;
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// finish() joins every thread before the listening socket is closed, so the acceptor never polls a
// closed descriptor.
ScriptedPeer::~ScriptedPeer() {
    finish();
    if (m_listen >= 0) close(m_listen);
}

// The acceptor is joined first, so no worker can be added after the swap. Workers are joined
// outside the lock because they take m_lock to record heads.
void ScriptedPeer::finish() {
    m_stop = true;
    if (m_acceptor.joinable()) m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(m_lock);
        workers.swap(m_workers);
    }
    for (std::thread &t : workers) t.join();
}

void ScriptedPeer::route(const std::string &pathPrefix, const PeerAnswer &answer) {
    std::lock_guard<std::mutex> g(m_lock);
    m_routes[pathPrefix] = answer;
}

void ScriptedPeer::clearRoutes() {
    std::lock_guard<std::mutex> g(m_lock);
    m_routes.clear();
}

// The second certificate is made only once, in the same temporary directory and with the same
// resumption setting. serve reads the stored index at each handshake, so the switch applies to
// connections served afterwards. A negative index only resets the switch.
bool ScriptedPeer::otherCertificateFrom(int index) {
    if (!m_tls) return false;
    if (index >= 0 && !m_tls->other) {
        if (m_tls->dir.empty()) m_tls->dir = MakeTempDir("peer");
        std::string cert, key;
        if (m_tls->dir.empty() || !MakeSelfSigned(m_tls->dir, "other", &cert, &key)) return false;
        m_tls->other = MakeContext(cert, key, m_options.resumption);
        if (!m_tls->other) return false;
    }
    m_switchAt = index;
    return true;
}

ScriptedPeer::Script ScriptedPeer::InTurn(std::vector<std::vector<std::string>> replies,
                                          int pauseMs) {
    // `next` is shared by every connection and every copy of the script, so replies are indexed by
    // request over all connections. The -1 idle limit makes each connection wait until the client
    // closes or the peer stops.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    auto all = std::make_shared<std::vector<std::vector<std::string>>>(std::move(replies));
    return [next, all, pauseMs](PeerConn &c) {
        std::string head;
        while (c.readRequest(&head, -1)) {
            size_t i = (*next)++;
            if (i >= all->size()) continue;  // hold the line open
            c.send(PeerAnswer::Raw((*all)[i], pauseMs));
        }
    };
}

int ScriptedPeer::requestCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return (int)m_requests.size();
}

std::vector<std::string> ScriptedPeer::requests() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

std::vector<int> ScriptedPeer::connections() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_connectionOf;
}

void ScriptedPeer::record(const std::string &head, int connection) {
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.push_back(head);
    m_connectionOf.push_back(connection);
}

// The 50 ms poll means m_stop is seen within about 50 ms. Connections are numbered in accept
// order. Without threadPerConnection, serve runs on this thread, so the next connection is
// accepted only after the current script returns.
void ScriptedPeer::acceptLoop() {
    while (!m_stop) {
        struct pollfd pfd = {m_listen, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int index = m_accepted++;
        if (m_options.threadPerConnection) {
            std::lock_guard<std::mutex> g(m_lock);
            m_workers.emplace_back([this, fd, index] { serve(fd, index); });
        } else {
            serve(fd, index);
        }
    }
}

void ScriptedPeer::serve(int fd, int index) {
    SSL *ssl = nullptr;
    if (m_tls) {
        // m_switchAt is read once, so one connection sees one consistent choice. The other context
        // is used only when it exists and index is at least switchAt.
        int switchAt = m_switchAt;
        ssl =
            SSL_new(switchAt >= 0 && index >= switchAt && m_tls->other ? m_tls->other : m_tls->ctx);
        SSL_set_fd(ssl, fd);
        // The client's socket may not block, ours does: bound every read.
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // A failed handshake closes the connection without running the script. Such a connection
        // counts in accepted() but in neither handshake count.
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            close(fd);
            return;
        }
        if (SSL_session_reused(ssl))
            ++m_resumedHandshakes;
        else
            ++m_fullHandshakes;
    }
    {
        // The inner scope destroys PeerConn before the SSL object is freed and the socket closed.
        PeerConn conn(fd, ssl, *this, index);
        if (m_script)
            m_script(conn);
        else
            answerFromRoutes(conn);
    }
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    close(fd);
}

// Heads are read with no idle limit and each is answered from the routes. The loop stops after a
// failed write or an answer with closeAfter, then sends close_notify; serve closes the socket.
void ScriptedPeer::answerFromRoutes(PeerConn &c) {
    std::string head;
    while (!m_stop && c.readRequest(&head, -1)) {
        PeerAnswer a = answerFor(head);
        if (!c.send(a) || a.closeAfter) break;
    }
    c.closeNotify();
}

// The target is the text between the first two spaces of the request line, e.g. "/a/b" in "GET
// /a/b HTTP/1.1". Given routes "/a" and "/a/b", both match and the longer one wins. A head with
// fewer than two spaces gets an empty target, which only route "" matches. The answer is copied
// under the lock.
PeerAnswer ScriptedPeer::answerFor(const std::string &head) const {
    size_t sp = head.find(' ');
    size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
    std::string target = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
    std::lock_guard<std::mutex> g(m_lock);
    const PeerAnswer *best = nullptr;
    size_t bestLen = 0;
    for (const auto &r : m_routes) {
        if (target.compare(0, r.first.size(), r.first) == 0 &&
            (!best || r.first.size() > bestLen)) {
            best = &r.second;
            bestLen = r.first.size();
        }
    }
    if (best) return *best;
    return PeerAnswer::Raw({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
}

}  // namespace wexltest
