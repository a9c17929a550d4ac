// A userspace stand-in for a wide-area link between a client and a server on
// loopback (the kernel may lack netem): a TCP relay that delays every chunk
// by a one-way delay in each direction, holds the first bytes of each new
// connection one round trip (the TCP handshake the client did not have to
// wait for on loopback), and lets each direction carry at most a given
// number of bytes per second, shared by all connections (one bottleneck
// link). Slow start and losses are not modelled: the relay's figures are a
// floor for a real link of that delay and rate.
//
// It also counts connections and bytes, and reads the TLS ServerHello of
// each connection to tell a full handshake from a resumed one (TLS 1.3: a
// pre_shared_key extension; TLS 1.2: the client's session id echoed).
#ifndef WEXL_BENCH_WAN_RELAY_H
#define WEXL_BENCH_WAN_RELAY_H

#include <atomic>
#include <mutex>
#include <thread>

struct WanCounts {
    long connections = 0;
    long fullHandshakes = 0;
    long resumedHandshakes = 0;
    long unknownHandshakes = 0;  // no ServerHello seen (or not parsed)
    long bytesUp = 0;            // client to server
    long bytesDown = 0;          // server to client
};

class WanRelay {
public:
    // Relays 127.0.0.1:port() to 127.0.0.1:upstreamPort. roundTripMs is
    // twice the one-way delay; bytesPerSecond caps each direction.
    WanRelay(int upstreamPort, int roundTripMs, double bytesPerSecond);
    ~WanRelay();  // stops the thread and closes every connection
    WanRelay(const WanRelay &) = delete;
    WanRelay &operator=(const WanRelay &) = delete;

    int port() const { return m_port; }  // 0 when it could not listen
    // Counts so far (a handshake is counted once its connection closed or
    // its ServerHello was read).
    WanCounts counts() const;
    // Waits until no connection is open, up to timeoutMs; false on time-out.
    bool waitIdle(int timeoutMs) const;

private:
    void run();

    int m_upstream;
    double m_delay;  // one way, seconds
    double m_rtt;
    double m_rate;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_open{0};
    mutable std::mutex m_lock;
    WanCounts m_counts;
    std::thread m_thread;
};

#endif  // WEXL_BENCH_WAN_RELAY_H
