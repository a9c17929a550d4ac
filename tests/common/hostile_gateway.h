// A scripted HTTPS gateway that misbehaves on demand, for whole-process
// tests of what a broken or malicious gateway can do to the launcher: pages
// that name files outside the applets folder or carry line breaks, answers
// that announce far more than they send, heads that drip in a byte at a
// time. No real server gives these answers on demand.
//
// Each request is answered by the route whose path prefix is the longest
// match of its target; unrouted targets get a 404. Every connection has its
// own thread, so a dripping answer never blocks another connection. Request
// heads are recorded in arrival order.
#ifndef WEXL_TESTS_COMMON_HOSTILE_GATEWAY_H
#define WEXL_TESTS_COMMON_HOSTILE_GATEWAY_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wexltest {

struct HostileAnswer {
    std::vector<std::string> chunks;  // sent in order
    int pauseMs = 0;                  // between two chunks
    bool closeAfter = false;          // end the connection after the answer

    // The catalogue. A 200 page with optional Set-Cookie header values.
    static HostileAnswer Page(const std::string &body,
                              const std::vector<std::string> &setCookies = {});
    // A 200 answer announcing `announced` bytes, sending `sent` of them and
    // closing the connection.
    static HostileAnswer LyingLength(long announced, size_t sent);
    // A page whose head comes one byte per chunk, `pauseMs` apart.
    static HostileAnswer DrippedHead(const std::string &body, int pauseMs);
};

class HostileGateway {
public:
    HostileGateway();  // key, certificate, listening socket; check ok()
    ~HostileGateway();
    HostileGateway(const HostileGateway &) = delete;
    HostileGateway &operator=(const HostileGateway &) = delete;

    bool ok() const { return m_port > 0; }
    // Routes may be set before or between runs (not during one).
    void route(const std::string &pathPrefix, const HostileAnswer &answer);
    void clearRoutes();
    // From the connection numbered `index` on (0 is the first accepted),
    // present another certificate: a gateway that changes between the
    // certificate check and the requests. -1 switches back. False when the
    // second certificate cannot be made.
    bool otherCertificateFrom(int index);

    int port() const { return m_port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    const std::string &certMd5() const { return m_certMd5; }
    // Request heads so far, terminator included.
    std::vector<std::string> requests() const;

private:
    void acceptLoop();
    void serve(int fd, int index);
    HostileAnswer answerFor(const std::string &head) const;

    struct Pki;
    std::unique_ptr<Pki> m_pki;
    std::string m_certMd5;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_switchAt{-1};
    std::thread m_acceptor;
    mutable std::mutex m_lock;
    std::vector<std::thread> m_workers;
    std::map<std::string, HostileAnswer> m_routes;
    std::vector<std::string> m_requests;
};

}  // namespace wexltest

#endif
