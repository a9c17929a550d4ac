// Xtigervnc on loopback as the peer of VNC viewer applets.
#include "common/vnc_server.h"

#include "common/home.h"
#include "common/net.h"
#include "common/process.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>

namespace wexltest {

// Each early return below leaves m_display empty or m_port at zero, so ok() reports false; the
// destructor still stops whatever processes were started and removes the directory.
VncServer::VncServer(int width, int height) {
    m_dir = MakeTempDir("vnc");
    if (m_dir.empty()) return;
    int port = FreeLoopbackPort();
    if (port <= 0) return;
    const std::string log = m_dir + "/server.log";
    // -displayfd 1: the display number it picked is the first line of its
    // log (standard output and error share the file).
    m_pid = StartBackground({"/usr/bin/Xtigervnc", "-displayfd", "1", "-rfbport",
                             std::to_string(port), "-localhost", "-SecurityTypes", "None",
                             "-geometry", std::to_string(width) + "x" + std::to_string(height),
                             "-depth", "24", "-nolisten", "tcp", "-AlwaysShared"},
                            {}, log);
    if (m_pid <= 0) return;
    long deadline = NowMs() + 20000;
    std::string number;
    // Polls the log every 100 ms for up to 20 s. A line counts as the display number only if it is
    // non-empty, shorter than six characters and starts with a digit, so a first line "4" gives
    // the display ":4".
    while (number.empty() && NowMs() < deadline) {
        for (const std::string &line : Lines(ReadFile(log))) {
            if (!line.empty() && line.size() < 6 && isdigit((unsigned char)line[0])) {
                number = line;
                break;
            }
        }
        if (number.empty()) usleep(100000);
    }
    // The number alone is not enough: m_display and m_port are set only once the log also shows
    // the RFB listener, waited for up to 10 s more, so ok() is true only for a server that accepts
    // viewers.
    if (number.empty() || !WaitForLog("Listening for VNC connections", 10000)) return;
    m_display = ":" + number;
    m_port = port;
    // The outcome of starting xlogo is not checked; ok() depends on the server alone.
    m_clientPid = StartBackground({"/usr/bin/xlogo", "-display", m_display, "-geometry",
                                   std::to_string(width) + "x" + std::to_string(height) + "+0+0"},
                                  {}, m_dir + "/client.log");
}

VncServer::~VncServer() {
    StopBackground(m_clientPid);
    StopBackground(m_pid);
    // An empty m_dir, left by a failed MakeTempDir, or any path of five characters or fewer is
    // never handed to rm -rf.
    if (m_dir.size() > 5) {
        int rc = system(("rm -rf '" + m_dir + "'").c_str());
        (void)rc;
    }
}

std::string VncServer::log() const {
    return ReadFile(m_dir + "/server.log");
}

// The do-while checks the log at least once, even when timeoutMs is zero or negative; each check
// rereads the whole file through log().
bool VncServer::WaitForLog(const std::string &text, int timeoutMs) const {
    long deadline = NowMs() + timeoutMs;
    do {
        if (log().find(text) != std::string::npos) return true;
        usleep(100000);
    } while (NowMs() < deadline);
    return false;
}

}  // namespace wexltest
