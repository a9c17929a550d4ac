// The emulated wide-area link: one poll loop relaying every connection with
// per-direction delay queues, a shared rate cap per direction, the held first
// bytes, and a bounded look at each connection's TLS hellos.
#include "wan_relay.h"

#include "common/net.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// A direction does not read more while this much waits in its queue: the
// sender then feels the link as it would feel a full TCP window.
const size_t kMaxQueued = 4 << 20;
const size_t kReadChunk = 16384;
// The hellos are looked for in this many first bytes of each direction.
const size_t kHelloWindow = 16384;

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void NonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Chunk {
    double due;
    std::string bytes;  // empty: the end of the stream
};

struct Direction {
    int from = -1, to = -1;
    std::deque<Chunk> queue;
    size_t queued = 0;
    size_t offset = 0;  // of the front chunk already written
    bool readEnd = false;
    bool shut = false;
    std::string head;  // the first kHelloWindow bytes, for the hellos
};

struct Pair {
    double start;
    Direction up, down;
    bool failed = false;
    bool judged = false;
};

// Reads a TLS handshake message of `type` from the first record of `b`: its
// body and length through *body / *len. False when it is not all there.
bool HelloBody(const std::string &b, int type, const unsigned char **body, size_t *len) {
    if (b.size() < 9 || (unsigned char)b[0] != 0x16) return false;
    size_t recLen = ((unsigned char)b[3] << 8) | (unsigned char)b[4];
    if (b.size() < 5 + recLen || recLen < 4) return false;
    const unsigned char *h = (const unsigned char *)b.data() + 5;
    if (h[0] != type) return false;
    size_t hsLen = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
    if (hsLen + 4 > recLen) return false;
    *body = h + 4;
    *len = hsLen;
    return true;
}

// The legacy session id of a hello body (both hellos have it at offset 34).
bool SessionId(const unsigned char *p, size_t n, std::string *id, size_t *after) {
    if (n < 35) return false;
    size_t l = p[34];
    if (35 + l > n) return false;
    id->assign((const char *)p + 35, l);
    *after = 35 + l;
    return true;
}

// 1 resumed, 0 full, -1 cannot tell (yet).
int Resumed(const std::string &clientHead, const std::string &serverHead) {
    const unsigned char *ch, *sh;
    size_t chLen, shLen;
    if (!HelloBody(clientHead, 1, &ch, &chLen) || !HelloBody(serverHead, 2, &sh, &shLen)) return -1;
    std::string clientId, serverId;
    size_t at = 0;
    if (!SessionId(ch, chLen, &clientId, &at) || !SessionId(sh, shLen, &serverId, &at)) return -1;
    // cipher suite (2), compression (1), extensions length (2)
    if (at + 5 > shLen) return serverId.size() && serverId == clientId ? 1 : 0;
    size_t extEnd = at + 5 + (((size_t)sh[at + 3] << 8) | sh[at + 4]);
    if (extEnd > shLen) return -1;
    bool tls13 = false, psk = false;
    for (size_t e = at + 5; e + 4 <= extEnd;) {
        int type = (sh[e] << 8) | sh[e + 1];
        size_t l = ((size_t)sh[e + 2] << 8) | sh[e + 3];
        if (e + 4 + l > extEnd) return -1;
        if (type == 43 && l == 2 && sh[e + 4] == 3 && sh[e + 5] == 4) tls13 = true;
        if (type == 41) psk = true;
        e += 4 + l;
    }
    if (tls13) return psk ? 1 : 0;
    return serverId.size() && serverId == clientId ? 1 : 0;
}

}  // namespace

WanRelay::WanRelay(int upstreamPort, int roundTripMs, double bytesPerSecond)
    : m_upstream(upstreamPort),
      m_delay(roundTripMs / 2000.0),
      m_rtt(roundTripMs / 1000.0),
      m_rate(bytesPerSecond) {
    int port = 0;
    m_listen = wexltest::ListenLoopback(64, &port);
    if (m_listen < 0) return;
    m_port = port;
    m_thread = std::thread([this] { run(); });
}

WanRelay::~WanRelay() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
}

WanCounts WanRelay::counts() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_counts;
}

bool WanRelay::waitIdle(int timeoutMs) const {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (m_open.load() == 0) return true;
        usleep(10000);
    }
    return false;
}

void WanRelay::run() {
    std::vector<std::unique_ptr<Pair>> pairs;
    double linkFree[2] = {0, 0};  // up, down: when the link is next idle
    while (!m_stop) {
        double now = Now();
        std::vector<struct pollfd> fds;
        std::vector<std::pair<Pair *, int>>
            who;  // pair, 0 up-read 1 down-read 2 up-write 3 down-write
        fds.push_back({m_listen, POLLIN, 0});
        who.push_back({nullptr, -1});
        double next = now + 0.05;
        for (auto &p : pairs) {
            Direction *dirs[2] = {&p->up, &p->down};
            for (int d = 0; d < 2; ++d) {
                Direction &x = *dirs[d];
                if (!x.readEnd && x.queued < kMaxQueued) {
                    fds.push_back({x.from, POLLIN, 0});
                    who.push_back({p.get(), d});
                }
                if (!x.queue.empty()) {
                    if (x.queue.front().due <= now && !x.queue.front().bytes.empty()) {
                        fds.push_back({x.to, POLLOUT, 0});
                        who.push_back({p.get(), 2 + d});
                    } else if (x.queue.front().due < next) {
                        next = x.queue.front().due;
                    }
                }
            }
        }
        int timeoutMs = (int)((next - now) * 1000) + 1;
        if (timeoutMs < 0) timeoutMs = 0;
        poll(fds.data(), fds.size(), timeoutMs);
        now = Now();

        if (fds[0].revents & POLLIN) {
            int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                int s = wexltest::ConnectLoopback(m_upstream, false);
                if (s < 0) {
                    close(c);
                } else {
                    NonBlocking(c);
                    NonBlocking(s);
                    std::unique_ptr<Pair> p(new Pair);
                    p->start = now;
                    p->up.from = c;
                    p->up.to = s;
                    p->down.from = s;
                    p->down.to = c;
                    pairs.push_back(std::move(p));
                    ++m_open;
                    std::lock_guard<std::mutex> g(m_lock);
                    ++m_counts.connections;
                }
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            Pair *p = who[i].first;
            int role = who[i].second;
            Direction &x = (role % 2 == 0) ? p->up : p->down;
            int d = role % 2;
            if (role < 2 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[kReadChunk];
                ssize_t n = recv(x.from, buf, sizeof buf, 0);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) {
                    x.readEnd = true;
                    double due = now + m_delay;
                    if (!x.queue.empty() && x.queue.back().due > due) due = x.queue.back().due;
                    x.queue.push_back({due, std::string()});
                    continue;
                }
                if (x.head.size() < kHelloWindow)
                    x.head.append(buf, std::min((size_t)n, kHelloWindow - x.head.size()));
                // A new connection's first bytes wait for the handshake's
                // round trip; then the bottleneck serialises them; then the
                // one-way delay.
                double ready = now;
                if (d == 0 && ready < p->start + m_rtt) ready = p->start + m_rtt;
                double txStart = ready > linkFree[d] ? ready : linkFree[d];
                linkFree[d] = txStart + n / m_rate;
                x.queue.push_back({linkFree[d] + m_delay, std::string(buf, (size_t)n)});
                x.queued += (size_t)n;
                std::lock_guard<std::mutex> g(m_lock);
                (d == 0 ? m_counts.bytesUp : m_counts.bytesDown) += n;
                if (!p->judged && d == 1) {
                    int r = Resumed(p->up.head, p->down.head);
                    if (r >= 0) {
                        p->judged = true;
                        ++(r ? m_counts.resumedHandshakes : m_counts.fullHandshakes);
                    }
                }
            } else if (role >= 2 && (fds[i].revents & (POLLOUT | POLLHUP | POLLERR))) {
                Chunk &c = x.queue.front();
                ssize_t n =
                    send(x.to, c.bytes.data() + x.offset, c.bytes.size() - x.offset, MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) {
                    p->failed = true;
                    continue;
                }
                x.offset += (size_t)n;
                if (x.offset == c.bytes.size()) {
                    x.queued -= c.bytes.size();
                    x.queue.pop_front();
                    x.offset = 0;
                }
            }
        }
        // Ends of streams that are due, and connections that are done.
        for (size_t i = 0; i < pairs.size();) {
            Pair *p = pairs[i].get();
            for (Direction *x : {&p->up, &p->down}) {
                if (!x->shut && !x->queue.empty() && x->queue.front().bytes.empty() &&
                    x->queue.front().due <= now) {
                    shutdown(x->to, SHUT_WR);
                    x->shut = true;
                    x->queue.pop_front();
                }
            }
            if (p->failed || (p->up.shut && p->down.shut)) {
                close(p->up.from);
                close(p->down.from);
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    if (!p->judged) ++m_counts.unknownHandshakes;
                }
                pairs.erase(pairs.begin() + i);
                --m_open;
            } else {
                ++i;
            }
        }
    }
    for (auto &p : pairs) {
        close(p->up.from);
        close(p->down.from);
    }
}
