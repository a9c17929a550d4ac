// A real authenticating HTTP proxy for tests: Debian's squid started in the
// foreground on a free loopback port, from a configuration written by the
// test, with its logs, pid file and password file under one temporary
// directory that goes away with the object. Basic authentication uses the
// packaged basic_ncsa_auth helper with a password file written here; NTLM
// uses the packaged ntlm_fake_auth helper (no Windows domain needed).
//
// When the tests run as root, squid drops to its own "proxy" user, so the
// directory is handed to that user.
#ifndef WEXL_TESTS_COMMON_SQUID_PROXY_H
#define WEXL_TESTS_COMMON_SQUID_PROXY_H

#include <string>
#include <vector>

namespace wexltest {

// One access log line of the format written here.
struct SquidLogEntry {
    std::string client;  // "127.0.0.1:<client port>": one value per TCP connection
    int status = 0;      // status answered to the client (407, 200, ...)
    std::string method;  // "CONNECT"
    std::string url;     // "127.0.0.1:<port>"
    std::string user;    // authenticated user, "-" when none
};

class SquidProxy {
public:
    SquidProxy();   // makes the temporary directory; check ok()
    ~SquidProxy();  // stops squid and removes the directory
    SquidProxy(const SquidProxy &) = delete;
    SquidProxy &operator=(const SquidProxy &) = delete;

    bool ok() const { return m_ok; }
    const std::string &error() const { return m_error; }

    // Configuration, before start(). Basic authentication for the users
    // added (hashes made with `openssl passwd -apr1`), and/or NTLM. Without
    // any of them the proxy needs no authentication.
    bool addBasicUser(const std::string &user, const std::string &password);
    void enableNtlm(bool on) { m_ntlm = on; }
    // Off: squid closes the client connection after every answer.
    void persistentConnections(bool on) { m_persistent = on; }

    // Writes the configuration, starts squid and waits until it accepts
    // connections (retrying on another port when the one chosen was taken).
    bool start();
    void stop();

    int port() const { return m_port; }
    std::string accessLog() const;
    std::vector<SquidLogEntry> accessLogEntries() const;
    // Waits (up to timeoutMs) for at least `count` access log lines.
    std::vector<SquidLogEntry> waitForAccessLog(size_t count, int timeoutMs = 5000) const;
    // The CONNECT lines (its start-up probe leaves a line of its own), waiting
    // (up to timeoutMs) for at least `count` of them: squid writes a line
    // when it is done with a tunnel.
    std::vector<SquidLogEntry> waitForConnects(size_t count, int timeoutMs = 5000) const;
    std::string cacheLog() const;

private:
    bool writeConfig();
    bool waitReady(int timeoutMs);
    void handOver(const std::string &path) const;

    bool m_ok = false;
    std::string m_error;
    std::string m_dir;
    std::string m_passwdPath;
    bool m_basic = false;
    bool m_ntlm = false;
    bool m_persistent = true;
    int m_port = 0;
    int m_pid = -1;
};

// True when squid and its helpers are installed.
bool SquidAvailable();

}  // namespace wexltest

#endif  // WEXL_TESTS_COMMON_SQUID_PROXY_H
