// Peers for the TLS layer, connection and request engine tests, all on
// loopback: a throw-away PKI made with the openssl command line (a CA and a
// server certificate it signed), a real `openssl s_server` started on a free
// port, and a small scripted server (plain or TLS) for the faults a real
// server will not produce on demand: silence, stalls, early closes, and a
// CONNECT proxy that relays to another local port.
#ifndef WEXL_TESTS_GWCLIENT_TLS_PEERS_H
#define WEXL_TESTS_GWCLIENT_TLS_PEERS_H

#include "common/home.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/process.h"

#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace gwtest {

inline int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// A temporary directory removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wexl-tls-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) m_path = buf.data();
    }
    ~TempDir() {
        if (!m_path.empty()) nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::vector<unsigned char> PemFileToDer(const std::string &path) {
    std::vector<unsigned char> der;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return der;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!x) return der;
    int len = i2d_X509(x, nullptr);
    if (len > 0) {
        der.resize(static_cast<size_t>(len));
        unsigned char *p = der.data();
        i2d_X509(x, &p);
    }
    X509_free(x);
    return der;
}

// A CA and a server certificate (CN localhost) signed by it, made in a
// temporary directory with the openssl command line. The private keys live
// only there.
class TestPki {
public:
    TestPki() { m_ok = make(); }
    bool ok() const { return m_ok; }
    const std::string &error() const { return m_error; }
    std::string caPem() const { return m_dir.file("ca.pem"); }
    std::string serverPem() const { return m_dir.file("server.pem"); }
    std::string serverKey() const { return m_dir.file("server.key"); }
    const std::vector<unsigned char> &serverDer() const { return m_serverDer; }
    const std::vector<unsigned char> &caDer() const { return m_caDer; }
    std::string serverSha256() const {
        return wexltest::DigestHex("SHA256", m_serverDer.data(), m_serverDer.size());
    }
    std::string serverMd5() const {
        return wexltest::DigestHex("MD5", m_serverDer.data(), m_serverDer.size());
    }

private:
    bool run(const std::vector<std::string> &argv) {
        wexltest::ProcessOptions o;
        o.argv = argv;
        o.timeoutMs = 30000;
        wexltest::ProcessResult r = wexltest::RunProcess(o);
        if (r.status != 0) m_error = argv[1] + " failed: " + r.err;
        return r.status == 0;
    }
    bool make() {
        if (m_dir.path().empty()) return false;
        const std::string ssl = "/usr/bin/openssl";
        if (!run({ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", m_dir.file("ca.key"), "-out", caPem(), "-days", "2", "-subj",
                  "/CN=Wexl Test CA"}))
            return false;
        if (!run({ssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", serverKey(), "-out", m_dir.file("server.csr"), "-subj",
                  "/CN=localhost"}))
            return false;
        if (!run({ssl, "x509", "-req", "-in", m_dir.file("server.csr"), "-CA", caPem(), "-CAkey",
                  m_dir.file("ca.key"), "-CAcreateserial", "-out", serverPem(), "-days", "2"}))
            return false;
        m_serverDer = PemFileToDer(serverPem());
        m_caDer = PemFileToDer(caPem());
        return !m_serverDer.empty() && !m_caDer.empty();
    }

    TempDir m_dir;
    bool m_ok = false;
    std::string m_error;
    std::vector<unsigned char> m_serverDer;
    std::vector<unsigned char> m_caDer;
};

// `openssl s_server` on 127.0.0.1 and a port of its own choosing (it binds
// port 0 and prints it). Its output goes to a log the test can read.
class SServer {
public:
    // extraArgs e.g. {"-tls1_2"} or {"-www"} (else -rev is the serving mode). The server
    // certificate is sent with the CA behind it.
    SServer(const TestPki &pki, const std::vector<std::string> &extraArgs) {
        std::vector<std::string> argv = {
            "/usr/bin/openssl", "s_server", "-accept",       "127.0.0.1:0", "-cert",
            pki.serverPem(),    "-key",     pki.serverKey(), "-cert_chain", pki.caPem()};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        // Its standard input is /dev/null: without a serving mode s_server
        // would read end-of-file there and quit. -rev echoes lines reversed.
        if (std::find(argv.begin(), argv.end(), "-www") == argv.end()) argv.push_back("-rev");
        m_log = m_dir.file("s_server.log");
        m_pid = wexltest::StartBackground(argv, {}, m_log);
        for (int i = 0; i < 250 && m_port == 0 && m_pid > 0; ++i) {
            std::string text = wexltest::ReadFile(m_log);
            size_t at = text.find("ACCEPT ");
            if (at != std::string::npos) {
                size_t eol = text.find('\n', at);
                size_t colon = text.rfind(':', eol);
                if (eol != std::string::npos && colon != std::string::npos && colon > at)
                    m_port = atoi(text.substr(colon + 1, eol - colon - 1).c_str());
            }
            if (m_port == 0) usleep(20000);
        }
    }
    ~SServer() { wexltest::StopBackground(m_pid); }
    SServer(const SServer &) = delete;
    SServer &operator=(const SServer &) = delete;

    int port() const { return m_port; }
    std::string log() const { return wexltest::ReadFile(m_log); }
    // Waits (up to timeoutMs) until the log holds `text`.
    bool waitForLog(const std::string &text, int timeoutMs = 5000) const {
        for (int waited = 0; waited <= timeoutMs; waited += 20) {
            if (log().find(text) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }

private:
    TempDir m_dir;
    std::string m_log;
    int m_pid = -1;
    int m_port = 0;
};

class ScriptedServer;

// One accepted connection as the script sees it. All reads wait at most a
// few seconds so that a broken client cannot hang the test.
class ScriptedConn {
public:
    ScriptedConn(int fd, SSL *ssl, const ScriptedServer &server, int index)
        : m_fd(fd), m_ssl(ssl), m_server(server), m_index(index) {}

    int index() const { return m_index; }
    int fd() const { return m_fd; }

    // Reads until the received bytes hold "\r\n\r\n" beyond `from`, or the
    // peer closes, or 10 s pass. Answers the head (terminator included).
    std::string readHead() {
        size_t from = m_received.size();
        for (int waited = 0; waited < 10000 && !serverStopping();) {
            size_t at = m_received.find("\r\n\r\n", from);
            if (at != std::string::npos) {
                std::string head = m_received.substr(from, at + 4 - from);
                m_consumed = at + 4;
                return head;
            }
            int n = readSome(200);
            if (n < 0) break;
            if (n == 0) waited += 200;
        }
        return m_received.substr(from);
    }
    bool write(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            int n;
            if (m_ssl) {
                n = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            } else {
                n = static_cast<int>(
                    send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
            }
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Waits until the server is told to stop (a stalled peer).
    void stall();
    bool serverStopping() const;
    // Sends TLS close_notify (when TLS) before the socket is closed.
    void closeNotify() {
        if (m_ssl) SSL_shutdown(m_ssl);
    }
    // Closes with a reset instead of an orderly end.
    void abort() {
        struct linger l = {1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    // Plain connections only: connects to 127.0.0.1:port and relays bytes
    // both ways until one side closes or the server stops.
    void relayTo(int port);
    const std::string &received() const { return m_received; }

private:
    // Answers bytes read, 0 when nothing came within ms, -1 when closed.
    int readSome(int ms) {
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

    int m_fd;
    SSL *m_ssl;
    const ScriptedServer &m_server;
    int m_index;
    std::string m_received;
    size_t m_consumed = 0;
};

// Accepts connections on 127.0.0.1 (port chosen by the kernel) in a thread
// and runs the script on each, with TLS when a PKI is given. finish() (or
// the destructor) tells stalled scripts to stop and joins the thread; read
// what the scripts recorded only after finish().
class ScriptedServer {
public:
    using Script = std::function<void(ScriptedConn &)>;

    ScriptedServer(const TestPki *pki, Script script) : m_script(std::move(script)) {
        m_listen = wexltest::ListenLoopback(16, &m_port);
        if (m_listen < 0) return;
        if (pki) {
            m_ctx = SSL_CTX_new(TLS_server_method());
            if (!m_ctx ||
                SSL_CTX_use_certificate_file(m_ctx, pki->serverPem().c_str(), SSL_FILETYPE_PEM) !=
                    1 ||
                SSL_CTX_use_PrivateKey_file(m_ctx, pki->serverKey().c_str(), SSL_FILETYPE_PEM) !=
                    1) {
                m_port = 0;
                return;
            }
            // No tickets: the peer's only traffic is what the script sends.
            SSL_CTX_set_num_tickets(m_ctx, 0);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        finish();
        if (m_listen >= 0) close(m_listen);
        if (m_ctx) SSL_CTX_free(m_ctx);
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    int port() const { return m_port; }
    bool stopping() const { return m_stop.load(); }
    void finish() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Connections accepted so far.
    int accepted() const { return m_accepted.load(); }

private:
    void run() {
        while (!m_stop) {
            struct pollfd pfd = {m_listen, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int index = m_accepted++;
            SSL *ssl = nullptr;
            if (m_ctx) {
                ssl = SSL_new(m_ctx);
                SSL_set_fd(ssl, fd);
                // The client's socket is non-blocking, ours blocks: bound it.
                struct timeval tv = {10, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                if (SSL_accept(ssl) != 1) {
                    ERR_clear_error();
                    SSL_free(ssl);
                    close(fd);
                    continue;
                }
            }
            {
                ScriptedConn conn(fd, ssl, *this, index);
                m_script(conn);
            }
            if (ssl) SSL_free(ssl);
            ERR_clear_error();
            close(fd);
        }
    }

    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    SSL_CTX *m_ctx = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
};

inline bool ScriptedConn::serverStopping() const {
    return m_server.stopping();
}

inline void ScriptedConn::stall() {
    while (!m_server.stopping()) usleep(20000);
}

inline void ScriptedConn::relayTo(int port) {
    int up = wexltest::ConnectLoopback(port, false);
    if (up < 0) return;
    // Bytes that came behind the CONNECT head go on first.
    if (m_consumed < m_received.size()) {
        std::string rest = m_received.substr(m_consumed);
        send(up, rest.data(), rest.size(), MSG_NOSIGNAL);
    }
    struct pollfd pfd[2] = {{m_fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!m_server.stopping()) {
        if (poll(pfd, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(pfd[i].fd, buf, sizeof(buf), 0);
            if (n <= 0 || send(pfd[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                done = true;
        }
        if (done) break;
    }
    close(up);
}

}  // namespace gwtest

#endif  // WEXL_TESTS_GWCLIENT_TLS_PEERS_H
