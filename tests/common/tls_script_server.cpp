// The scripted TLS peer: one thread, connections one after the other.
#include "common/tls_script_server.h"

#include "common/net.h"

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wexltest {

// Plays a scripted HTTPS peer on a loopback port: the constructor loads the PEM certificate and
// key, opens the listening socket and starts one thread running serve, which accepts connections
// in turn and answers each request head with the next scripted reply. finish sets m_stop, which
// every wait loop checks, then joins the thread before freeing the socket and context. If setup
// fails no thread starts and port() stays 0.
ScriptedTlsServer::ScriptedTlsServer(const std::string &certPath, const std::string &keyPath,
                                     std::vector<std::vector<std::string>> replies, int pauseMs)
    : m_replies(std::move(replies)), m_pauseMs(pauseMs) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx || SSL_CTX_use_certificate_file(m_ctx, certPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        return;
    }
    m_listen = ListenLoopback(4, &m_port);
    if (m_listen < 0) return;
    m_thread = std::thread([this] { serve(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
    finish();
}

void ScriptedTlsServer::finish() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
    SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

// SSL_pending is checked first because bytes already decrypted inside SSL are invisible to poll;
// the 50 ms timeout bounds how long a stop takes to be noticed.
bool ScriptedTlsServer::waitReadable(int fd, SSL *ssl) {
    while (!m_stop) {
        if (ssl && SSL_pending(ssl) > 0) return true;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, 50);
        if (rc > 0) return true;
        if (rc < 0) return false;
    }
    return false;
}
void ScriptedTlsServer::serve() {
    // next indexes replies across all connections, so the script continues on a new connection
    // where the last one stopped.
    size_t next = 0;
    for (int conn = 0; !m_stop; ++conn) {
        if (!waitReadable(m_listen, nullptr)) return;
        int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0) return;
        SSL *ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        // A failed handshake closes the connection without recording anything.
        bool open = SSL_accept(ssl) == 1;
        std::string pending;
        char buf[4096];
        while (open && !m_stop) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                if (!waitReadable(fd, ssl)) break;
                int n = SSL_read(ssl, buf, sizeof(buf));
                if (n <= 0) break;
                pending.append(buf, n);
            }
            if (end == std::string::npos) {
                open = false;  // the client closed (or we stop)
                break;
            }
            m_requests.push_back(pending.substr(0, end + 4));
            m_connectionOf.push_back(conn);
            // Bytes after the blank line stay in pending as the start of the next head, so
            // pipelined heads are answered in order; bodies are not parsed.
            pending.erase(0, end + 4);
            if (next >= m_replies.size()) continue;  // hold the line open
            const std::vector<std::string> &chunks = m_replies[next++];
            for (size_t i = 0; i < chunks.size(); ++i) {
                if (i > 0 && m_pauseMs > 0) usleep(m_pauseMs * 1000);
                SSL_write(ssl, chunks[i].data(), (int)chunks[i].size());
            }
        }
        SSL_free(ssl);
        close(fd);
    }
}

}  // namespace wexltest
