// Loopback sockets for tests: listeners and refused ports on 127.0.0.1 with
// a port the kernel picks, and client connections to them. Tests talk only
// to loopback and never use fixed ports, since they run in parallel.
#ifndef WEXL_TESTS_COMMON_NET_H
#define WEXL_TESTS_COMMON_NET_H

#include <netinet/in.h>

namespace wexltest {

// 127.0.0.1:port as a socket address (port 0: the kernel chooses on bind).
struct sockaddr_in LoopbackAddress(int port);

// A TCP socket (close-on-exec) bound to 127.0.0.1 on a port the kernel
// chose, listening with `backlog`. Answers the descriptor, which the caller
// closes, and stores the port in *port; -1 on failure (*port untouched).
int ListenLoopback(int backlog, int *port);

// A connected TCP socket (close-on-exec) to 127.0.0.1:port, non-blocking
// after the connect when asked; the caller closes it. -1 on failure.
int ConnectLoopback(int port, bool nonBlocking);

// A free TCP port on the loopback address (bound and released at once, so
// another process may take it before it is used). 0 on failure.
int FreeLoopbackPort();

// A loopback port that refuses connections for the life of the object: it
// is bound without listening, so nobody else can take it meanwhile.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort &) = delete;
    RefusingLoopbackPort &operator=(const RefusingLoopbackPort &) = delete;
    int port() const { return m_port; }  // 0 when no port could be had

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace wexltest

#endif  // WEXL_TESTS_COMMON_NET_H
