// A scripted TLS peer for tests that need answers a real server will not
// give on demand (an answer cut short, a page sent late, a missing header).
#ifndef WEXL_TESTS_COMMON_TLS_SCRIPT_SERVER_H
#define WEXL_TESTS_COMMON_TLS_SCRIPT_SERVER_H

#include <openssl/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wexltest {

// A scripted TLS peer on a loopback port, for answers nginx will not give on
// demand: it reads one request head per scripted reply and sends the reply's
// chunks with a pause between them. Connections are accepted one after the
// other; after the last reply it keeps the connection open until the client
// closes it. Requests and the connection each came on are recorded.
class ScriptedTlsServer {
public:
    // `replies[i]` answers the i-th request; its chunks are sent with
    // `pauseMs` between them. certPath/keyPath: PEM files (e.g. those of
    // NginxGateway). port() is 0 when the server could not be set up.
    ScriptedTlsServer(const std::string &certPath, const std::string &keyPath,
                      std::vector<std::vector<std::string>> replies, int pauseMs = 0);
    ~ScriptedTlsServer();
    ScriptedTlsServer(const ScriptedTlsServer &) = delete;
    ScriptedTlsServer &operator=(const ScriptedTlsServer &) = delete;

    int port() const { return m_port; }
    // Stops serving; afterwards requests() and connections() are stable.
    void finish();
    // Request heads received, with their terminating empty line.
    const std::vector<std::string> &requests() const { return m_requests; }
    // For each request, the number (from 0) of the connection it came on.
    const std::vector<int> &connections() const { return m_connectionOf; }

private:
    bool waitReadable(int fd, SSL *ssl);
    void serve();

    SSL_CTX *m_ctx = nullptr;
    int m_listen = -1;
    int m_port = 0;
    std::vector<std::vector<std::string>> m_replies;
    int m_pauseMs;
    std::atomic<bool> m_stop{false};
    std::vector<std::string> m_requests;
    std::vector<int> m_connectionOf;
    std::thread m_thread;
};

}  // namespace wexltest

#endif  // WEXL_TESTS_COMMON_TLS_SCRIPT_SERVER_H
