// The one scripted server of the tests, for what no real peer produces on
// demand: answers cut short or sent late, heads that drip in a byte at a
// time, silence, early closes and resets, a gateway that changes its
// certificate, a proxy that relays CONNECT tunnels or asks for credentials.
//
// A ScriptedPeer listens on 127.0.0.1 (a port the kernel picks), plain or
// with TLS, and runs a script on every accepted connection: one after the
// other on one thread, or each on a thread of its own. Without a script of
// its own it answers each request head from a table of routes (the longest
// path prefix of the target wins, unrouted targets get a 404). It counts
// connections, TLS handshakes (full and resumed) and request heads, and
// records the heads with the connection each came on.
#ifndef WEXL_TESTS_COMMON_SCRIPTED_PEER_H
#define WEXL_TESTS_COMMON_SCRIPTED_PEER_H

#include <openssl/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wexltest {

class ScriptedPeer;

// One answer of the route table (or of a script): chunks sent in order,
// `pauseMs` apart, the connection ended afterwards when `closeAfter`.
struct PeerAnswer {
    std::vector<std::string> chunks;
    int pauseMs = 0;
    bool closeAfter = false;

    // A 200 page with optional Set-Cookie header values.
    static PeerAnswer Page(const std::string &body,
                           const std::vector<std::string> &setCookies = {});
    // A 200 answer announcing `announced` bytes, sending `sent` of them and
    // closing the connection.
    static PeerAnswer LyingLength(long announced, size_t sent);
    // A page whose head comes one byte per chunk, `pauseMs` apart.
    static PeerAnswer DrippedHead(const std::string &body, int pauseMs);
    // Any bytes, in the given chunks.
    static PeerAnswer Raw(const std::vector<std::string> &chunks, int pauseMs = 0,
                          bool closeAfter = false);
};

// One accepted connection as a script sees it. Reads wait at most 10 s
// without data (unless told otherwise), so a broken client cannot hang a
// test; every wait ends when the peer is told to stop.
class PeerConn {
public:
    PeerConn(int fd, SSL *ssl, ScriptedPeer &peer, int index)
        : m_fd(fd), m_ssl(ssl), m_peer(peer), m_index(index) {}
    PeerConn(const PeerConn &) = delete;
    PeerConn &operator=(const PeerConn &) = delete;

    int index() const { return m_index; }  // from 0, in order of acceptance
    int fd() const { return m_fd; }
    // True when the TLS handshake resumed a session.
    bool resumed() const;

    // Reads until the bytes received hold "\r\n\r\n" beyond what earlier
    // heads took, or the client closes, or 10 s pass without data. Answers
    // the head (terminator included) or, when none completed, what came
    // (once: the next call answers only newer bytes).
    // A complete head is recorded by the peer.
    std::string readHead();
    // The same, answering false when no complete head came: the client
    // closed, the peer stops, or `idleMs` passed without data (-1: no limit).
    bool readRequest(std::string *head, int idleMs = 10000);
    bool write(const std::string &bytes);
    // Sends an answer as PeerAnswer says (without closing); false when a
    // write failed.
    bool send(const PeerAnswer &answer);
    // Waits until the peer is told to stop (a stalled server).
    void stall();
    bool serverStopping() const;
    // Sends TLS close_notify (when TLS) before the socket is closed.
    void closeNotify();
    // Ends with a reset instead of an orderly close.
    void abort();
    // Plain connections only: connects to 127.0.0.1:port and relays bytes
    // both ways (those behind the last head first) until one side closes or
    // the peer stops.
    void relayTo(int port);
    const std::string &received() const { return m_received; }

private:
    // Bytes read, 0 when nothing came within ms, -1 when closed.
    int readSome(int ms);

    int m_fd;
    SSL *m_ssl;
    ScriptedPeer &m_peer;
    int m_index;
    std::string m_received;
    size_t m_consumed = 0;
};

class ScriptedPeer {
public:
    using Script = std::function<void(PeerConn &)>;

    struct Options {
        bool tls = true;
        // PEM files of the certificate and key; both empty with tls: a fresh
        // self-signed P-256 certificate for CN localhost.
        std::string certPath;
        std::string keyPath;
        // Each connection on a thread of its own (a dripping answer then
        // never holds up another connection); otherwise one after the other.
        bool threadPerConnection = false;
        // Issue TLS session tickets and keep a session cache, so that
        // clients can resume; off, a full handshake every time and nothing
        // on the wire but what the script sends.
        bool resumption = false;
        int backlog = 64;

        static Options Plain() {
            Options o;
            o.tls = false;
            return o;
        }
        static Options Tls(const std::string &cert, const std::string &key) {
            Options o;
            o.certPath = cert;
            o.keyPath = key;
            return o;
        }
        // A gateway with a certificate of its own, a thread per connection.
        static Options Gateway() {
            Options o;
            o.threadPerConnection = true;
            return o;
        }
    };

    // Runs `script` on every connection; an empty script answers from the
    // route table. Check ok().
    ScriptedPeer(const Options &options, Script script = Script());
    ~ScriptedPeer();  // finish()
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Lowercase hexadecimal MD5 of the certificate's DER bytes ("" when plain).
    const std::string &certMd5() const { return m_certMd5; }
    bool stopping() const { return m_stop.load(); }
    // Tells waiting scripts to stop and joins every thread. Afterwards the
    // records are final.
    void finish();

    // Route table, set before or between runs (not during one).
    void route(const std::string &pathPrefix, const PeerAnswer &answer);
    void clearRoutes();
    // From the connection numbered `index` on, present another (fresh,
    // self-signed) certificate: a gateway that changes between the
    // certificate check and the requests. -1 switches back. False when the
    // second certificate cannot be made.
    bool otherCertificateFrom(int index);

    // The script that answers the i-th request head (over all connections)
    // with replies[i], its chunks `pauseMs` apart; after the last reply it
    // reads on without answering until the client closes.
    static Script InTurn(std::vector<std::vector<std::string>> replies, int pauseMs = 0);

    // Counts, safe to read at any time.
    int accepted() const { return m_accepted.load(); }
    int fullHandshakes() const { return m_fullHandshakes.load(); }
    int resumedHandshakes() const { return m_resumedHandshakes.load(); }
    int requestCount() const;
    // Request heads, terminator included, in arrival order, and for each
    // the number of the connection it came on.
    std::vector<std::string> requests() const;
    std::vector<int> connections() const;

private:
    friend class PeerConn;
    struct Tls;
    void acceptLoop();
    void serve(int fd, int index);
    void answerFromRoutes(PeerConn &c);
    PeerAnswer answerFor(const std::string &head) const;
    void record(const std::string &head, int connection);

    Options m_options;
    Script m_script;
    std::unique_ptr<Tls> m_tls;
    std::string m_certMd5;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_fullHandshakes{0};
    std::atomic<int> m_resumedHandshakes{0};
    std::atomic<int> m_switchAt{-1};
    std::thread m_acceptor;
    mutable std::mutex m_lock;
    std::vector<std::thread> m_workers;
    std::map<std::string, PeerAnswer> m_routes;
    std::vector<std::string> m_requests;
    std::vector<int> m_connectionOf;
};

}  // namespace wexltest

#endif  // WEXL_TESTS_COMMON_SCRIPTED_PEER_H
