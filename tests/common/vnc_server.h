// A real VNC server for applets that connect to one: TigerVNC's Xtigervnc
// (Debian's tigervnc-standalone-server), an X server of its own whose
// desktop it serves over RFB on a loopback port, without authentication.
// Its log shows each connection it accepts.
#ifndef WEXL_TESTS_COMMON_VNC_SERVER_H
#define WEXL_TESTS_COMMON_VNC_SERVER_H

#include <string>

namespace wexltest {

class VncServer {
public:
    // Starts the server with a desktop of width x height on a free loopback
    // port, and an X client (xlogo) filling that desktop so that what a
    // viewer shows is not one plain colour. Check ok().
    VncServer(int width, int height);
    ~VncServer();  // stops the client and the server, removes the directory
    VncServer(const VncServer &) = delete;
    VncServer &operator=(const VncServer &) = delete;

    bool ok() const { return !m_display.empty() && m_port > 0; }
    int port() const { return m_port; }
    const std::string &display() const { return m_display; }  // e.g. ":4"
    std::string log() const;
    // Waits up to timeoutMs until the log contains `text`.
    bool WaitForLog(const std::string &text, int timeoutMs) const;

private:
    std::string m_dir;
    std::string m_display;
    int m_port = 0;
    int m_pid = -1;
    int m_clientPid = -1;
};

}  // namespace wexltest

#endif
