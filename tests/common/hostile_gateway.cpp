// The misbehaving gateway: a TLS listener with a thread per connection and a
// table of scripted answers keyed by request path prefix.
#include "common/hostile_gateway.h"

#include "common/home.h"
#include "common/nginx_gateway.h"
#include "common/net.h"
#include "common/process.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wexltest {

HostileAnswer HostileAnswer::Page(const std::string &body,
                                  const std::vector<std::string> &setCookies) {
    // The head is built by hand, so the test controls every header: each cookie value becomes its
    // own Set-Cookie line, so {"a=1","b=2"} gives two lines, and Content-Length counts only the
    // body bytes.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    for (const std::string &c : setCookies) head += "Set-Cookie: " + c + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    HostileAnswer a;
    // Head and body go out as a single chunk, so one SSL_write sends the whole page and pauseMs
    // never applies.
    a.chunks = {head + body};
    return a;
}

HostileAnswer HostileAnswer::LyingLength(long announced, size_t sent) {
    HostileAnswer a;
    // Two chunks: a head whose Content-Length is `announced`, then `sent` filler bytes; with
    // announced 1000 and sent 10, the client gets 10 of the 1000 bytes it was promised.
    a.chunks = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n",
                std::string(sent, 'x')};
    // Closing ends serve()'s loop, so the client meets end of stream where the rest of the body
    // should be, instead of waiting on a kept-alive connection.
    a.closeAfter = true;
    return a;
}

HostileAnswer HostileAnswer::DrippedHead(const std::string &body, int pauseMs) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nX-Drip: " + std::string(64, 'd') + "\r\n\r\n";
    HostileAnswer a;
    // One chunk per head byte; serve() sleeps pauseMs before every chunk after the first, so a
    // head of N bytes ends after about (N-1) * pauseMs, and the body follows as one more chunk
    // after a last pause.
    for (char c : head) a.chunks.push_back(std::string(1, c));
    a.chunks.push_back(body);
    a.pauseMs = pauseMs;
    return a;
}

namespace {

// A fresh P-256 key and self-signed certificate in `dir` under `name`; a
// server context for them, or null.
SSL_CTX *MakeServerContext(const std::string &dir, const std::string &name) {
    std::string key = dir + "/" + name + ".key", cert = dir + "/" + name + ".pem";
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
              key,
              "-out",
              cert,
              "-days",
              "2",
              "-subj",
              "/CN=localhost"};
    // The key and certificate come from the openssl command-line tool; any nonzero exit gives
    // null, so the constructor leaves the gateway not ok.
    if (RunProcess(o).status != 0) return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    // SSL_CTX_free accepts null, so one cleanup path covers a failed SSL_CTX_new as well as a
    // failed load of the certificate or key.
    if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // With no session tickets issued, a client has no ticket to resume a session from.
    SSL_CTX_set_num_tickets(ctx, 0);
    return ctx;
}

}  // namespace

// Owns both server contexts and the temporary directory holding their key and certificate files;
// the destructor frees the contexts and deletes the directory.
struct HostileGateway::Pki {
    std::string dir;
    SSL_CTX *ctx = nullptr;
    SSL_CTX *other = nullptr;
    ~Pki() {
        SSL_CTX_free(ctx);
        SSL_CTX_free(other);
        if (!dir.empty()) {
            ProcessOptions o;
            o.argv = {"/bin/rm", "-rf", dir};
            RunProcess(o);
        }
    }
};

// On any failure the constructor returns early with m_port still 0, which is how ok() reports it;
// the Pki object exists from the start, so its destructor removes whatever directory was made.
HostileGateway::HostileGateway() : m_pki(new Pki) {
    char tmpl[] = "/tmp/wexl-hostile-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_pki->dir = tmpl;
    m_pki->ctx = MakeServerContext(m_pki->dir, "gateway");
    if (!m_pki->ctx) return;
    X509 *x = SSL_CTX_get0_certificate(m_pki->ctx);
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) return;
    // The lowercase hex MD5 of the certificate's DER encoding, exposed through certMd5().
    m_certMd5 = DigestHex("MD5", der, (size_t)n);
    OPENSSL_free(der);
    int port = 0;
    m_listen = ListenLoopback(64, &port);
    if (m_listen < 0) return;
    m_port = port;
    // The acceptor starts last, once m_listen and the server context it hands to every connection
    // are in place.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

HostileGateway::~HostileGateway() {
    // The acceptor and the workers check m_stop between 50 ms polls, so the joins below return
    // soon unless a worker is in a write or a pause between chunks.
    m_stop = true;
    if (m_acceptor.joinable()) m_acceptor.join();
    // Joined only after the acceptor has ended, so no thread is added to m_workers while this loop
    // walks it.
    for (std::thread &t : m_workers) t.join();
    if (m_listen >= 0) close(m_listen);
}

void HostileGateway::route(const std::string &pathPrefix, const HostileAnswer &answer) {
    std::lock_guard<std::mutex> g(m_lock);
    m_routes[pathPrefix] = answer;
}

// The second context is made on first use and kept; a negative index only resets m_switchAt and
// never fails.
bool HostileGateway::otherCertificateFrom(int index) {
    if (index >= 0 && !m_pki->other) m_pki->other = MakeServerContext(m_pki->dir, "other");
    if (index >= 0 && !m_pki->other) return false;
    // serve() reads m_switchAt once per connection, so a change affects only connections whose
    // serving starts after it.
    m_switchAt = index;
    return true;
}

void HostileGateway::clearRoutes() {
    std::lock_guard<std::mutex> g(m_lock);
    m_routes.clear();
}

std::vector<std::string> HostileGateway::requests() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

// The target is the text between the first two spaces of the request line: "GET /a/b HTTP/1.1"
// gives "/a/b"; without a second space it is "", which only a "" route matches.
HostileAnswer HostileGateway::answerFor(const std::string &head) const {
    size_t sp = head.find(' ');
    size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
    std::string target = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
    std::lock_guard<std::mutex> g(m_lock);
    const HostileAnswer *best = nullptr;
    size_t bestLen = 0;
    // The longest matching prefix wins: with routes "/a" and "/a/b", the target "/a/bc" gets the
    // "/a/b" answer.
    for (const auto &r : m_routes) {
        if (target.compare(0, r.first.size(), r.first) == 0 &&
            (!best || r.first.size() > bestLen)) {
            best = &r.second;
            bestLen = r.first.size();
        }
    }
    // Returned by copy, so the answer stays valid after the lock is released and routes change.
    if (best) return *best;
    HostileAnswer none;
    none.chunks = {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    return none;
}

void HostileGateway::acceptLoop() {
    while (!m_stop) {
        struct pollfd pfd = {m_listen, POLLIN, 0};
        // The 50 ms timeout lets the loop notice m_stop even when nobody connects.
        if (poll(&pfd, 1, 50) <= 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Connections are numbered 0, 1, 2 in accept order; serve() compares this number with
        // m_switchAt.
        int index = m_accepted++;
        std::lock_guard<std::mutex> g(m_lock);
        m_workers.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void HostileGateway::serve(int fd, int index) {
    // Read once, so the context is chosen from one consistent value even if the switch point
    // changes meanwhile.
    int switchAt = m_switchAt;
    SSL *ssl = SSL_new(switchAt >= 0 && index >= switchAt ? m_pki->other : m_pki->ctx);
    SSL_set_fd(ssl, fd);
    struct timeval tv = {10, 0};
    // A 10-second receive timeout bounds a blocking read, such as one inside SSL_accept, when the
    // client stops sending.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string pending;
    bool open = SSL_accept(ssl) == 1;
    char buf[16384];
    while (open && !m_stop) {
        size_t end;
        // Reads until a blank line ends a head; bytes after it stay in pending for the next
        // request on the same connection.
        while ((end = pending.find("\r\n\r\n")) == std::string::npos && !m_stop) {
            // SSL_pending counts bytes already decrypted and buffered inside OpenSSL, which poll
            // on the socket cannot see, so the poll is skipped while there are any.
            if (SSL_pending(ssl) <= 0) {
                struct pollfd p = {fd, POLLIN, 0};
                int rc = poll(&p, 1, 50);
                if (rc == 0) continue;
                if (rc < 0) break;
            }
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, (size_t)n);
        }
        // The inner loop stopped without a full head: the peer closed, a read failed, or the
        // gateway is stopping.
        if (end == std::string::npos) break;
        std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_requests.push_back(head);
        }
        HostileAnswer a = answerFor(head);
        for (size_t i = 0; i < a.chunks.size() && !m_stop; ++i) {
            // The pause falls only between chunks, never before the first.
            if (i > 0 && a.pauseMs > 0) usleep(a.pauseMs * 1000);
            if (SSL_write(ssl, a.chunks[i].data(), (int)a.chunks[i].size()) <= 0) {
                open = false;
                break;
            }
        }
        // Without closeAfter the connection stays open for the next request.
        if (a.closeAfter) break;
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    // Clears this thread's OpenSSL error queue so errors from a failed handshake or shutdown do
    // not linger in it.
    ERR_clear_error();
    close(fd);
}

}  // namespace wexltest
