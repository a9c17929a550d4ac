// Loopback listeners, refused ports and client connections for tests.
#include "common/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wexltest {

namespace {

// A TCP socket bound to 127.0.0.1 on a port the kernel chose; -1 on failure.
int BindLoopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr = LoopbackAddress(0);
    socklen_t len = sizeof(addr);
    // getsockname reads back the port the kernel assigned to the port-0 bind.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

struct sockaddr_in LoopbackAddress(int port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    // Port and address are stored in network byte order.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int ListenLoopback(int backlog, int *port) {
    int bound = 0;
    int fd = BindLoopback(&bound);
    if (fd < 0) return -1;
    if (listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    *port = bound;
    return fd;
}

int ConnectLoopback(int port, bool nonBlocking) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    // The socket turns non-blocking only after a blocking connect, so the connect itself has
    // already succeeded or been refused.
    if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    return fd;
}

int FreeLoopbackPort() {
    int port = 0;
    int fd = BindLoopback(&port);
    if (fd < 0) return 0;
    // Closing releases the port at once, so the number returned is only a port that was free a
    // moment ago.
    close(fd);
    return port;
}

RefusingLoopbackPort::RefusingLoopbackPort() {
    // Bound but never listening, so connections to it are refused; on failure m_fd is -1 and
    // m_port stays 0.
    m_fd = BindLoopback(&m_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() {
    if (m_fd >= 0) close(m_fd);
}

}  // namespace wexltest
