// The squid test proxy: temporary tree, password file, configuration, start
// and stop, and reading its access log.
#include "common/squid_proxy.h"

#include "common/home.h"
#include "common/net.h"
#include "common/process.h"

#include <ftw.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace wexltest {

namespace {

// Runs squid as a disposable proxy for tests: the constructor makes a temporary tree and an empty
// password file, addBasicUser and the option setters choose the configuration, and start writes
// squid.conf, launches squid in the foreground and polls a free loopback port, retrying on a new
// port when squid does not come up. stop and the destructor end squid and its helpers before the
// tree is removed. The access log uses a five-field format that accessLogEntries parses back, and
// the waiting readers poll it every 20 ms.
const char kSquid[] = "/usr/sbin/squid";
const char kBasicHelper[] = "/usr/lib/squid/basic_ncsa_auth";
const char kNtlmHelper[] = "/usr/lib/squid/ntlm_fake_auth";
const char kOpenssl[] = "/usr/bin/openssl";

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

bool CanConnect(int port) {
    int fd = ConnectLoopback(port, false);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

bool SquidAvailable() {
    return access(kSquid, X_OK) == 0 && access(kBasicHelper, X_OK) == 0 &&
           access(kNtlmHelper, X_OK) == 0;
}

SquidProxy::SquidProxy() {
    const char *tmp = getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, hence the writable, NUL-terminated copy.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/wexl-squid-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        m_error = "mkdtemp failed";
        return;
    }
    m_dir = buf.data();
    // squid (and its helpers) may run as another user: let it in.
    chmod(m_dir.c_str(), 0755);
    handOver(m_dir);
    m_passwdPath = m_dir + "/passwd";
    WriteFile(m_passwdPath, "");
    handOver(m_passwdPath);
    m_ok = SquidAvailable();
    if (!m_ok) m_error = "squid or its helpers are not installed";
}

SquidProxy::~SquidProxy() {
    stop();
    // FTW_DEPTH visits children before their directory, so each directory is empty when removed;
    // FTW_PHYS removes symlinks without following them.
    if (!m_dir.empty()) nftw(m_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void SquidProxy::handOver(const std::string &path) const {
    // Only root can give files away; without a "proxy" user nothing changes.
    if (geteuid() != 0) return;
    if (struct passwd *pw = getpwnam("proxy")) {
        if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            // squid then reports the directory it cannot write.
        }
    }
}

bool SquidProxy::addBasicUser(const std::string &user, const std::string &password) {
    ProcessOptions o;
    // -stdin reads the password from standard input, keeping it off the command line; the first
    // output line is the apr1 hash the basic helper checks.
    o.argv = {kOpenssl, "passwd", "-apr1", "-stdin"};
    o.input = password + "\n";
    ProcessResult r = RunProcess(o);
    if (r.status != 0 || r.out.empty()) {
        m_error = "openssl passwd failed: " + r.err;
        return false;
    }
    std::string hash = r.out.substr(0, r.out.find('\n'));
    // Appends one "user:hash" line per call; adding the same user twice leaves two lines.
    WriteFile(m_passwdPath, ReadFile(m_passwdPath) + user + ":" + hash + "\n");
    // 0644 lets the helper read the file when it runs as the proxy user.
    chmod(m_passwdPath.c_str(), 0644);
    handOver(m_passwdPath);
    m_basic = true;
    return true;
}

bool SquidProxy::writeConfig() {
    std::ostringstream c;
    // The logformat fields (client address:port, status, method, URL, user) are in the order
    // accessLogEntries reads them; shutdown_lifetime 0 lets SIGTERM end squid without a grace
    // period.
    c << "http_port 127.0.0.1:" << m_port << "\n"
      << "pid_filename " << m_dir << "/squid.pid\n"
      << "cache_log " << m_dir << "/cache.log\n"
      << "logformat wexl %>a:%>p %>Hs %rm %ru %un\n"
      << "access_log stdio:" << m_dir << "/access.log wexl\n"
      << "coredump_dir " << m_dir << "\n"
      << "cache deny all\n"
      << "cache_mem 8 MB\n"
      << "shutdown_lifetime 0 seconds\n"
      << "dns_nameservers 127.0.0.1\n"
      << "client_persistent_connections " << (m_persistent ? "on" : "off") << "\n";
    // NTLM first: squid offers the schemes in the order they are configured.
    if (m_ntlm) {
        c << "auth_param ntlm program " << kNtlmHelper << "\n"
          << "auth_param ntlm children 1\n";
    }
    if (m_basic) {
        c << "auth_param basic program " << kBasicHelper << " " << m_passwdPath << "\n"
          << "auth_param basic children 1\n"
          << "auth_param basic realm wexl test proxy\n";
    }
    // With either scheme on, only authenticated requests pass and the final deny catches the rest;
    // otherwise everything is allowed.
    if (m_ntlm || m_basic) {
        c << "acl authed proxy_auth REQUIRED\n"
          << "http_access allow authed\n";
    } else {
        c << "http_access allow all\n";
    }
    c << "http_access deny all\n";
    std::string path = m_dir + "/squid.conf";
    WriteFile(path, c.str());
    return ReadFile(path) == c.str();
}

bool SquidProxy::waitReady(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int st = 0;
        // A reaped squid has exited; its pid is cleared so stop() does not signal a pid that may
        // be reused.
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_pid = -1;  // gave up (e.g. the port was taken): reaped here
            return false;
        }
        if (CanConnect(m_port)) return true;
        usleep(20000);
    }
    return false;
}

bool SquidProxy::start() {
    if (!m_ok) return false;
    if (m_pid > 0) return true;
    // Up to five ports are tried: a failed port pick or config write retries silently, a failed
    // launch gives up at once, and a squid that never answered is stopped, with its logs kept in
    // m_error, before the next try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLoopbackPort();
        if (m_port == 0 || !writeConfig()) continue;
        m_pid =
            StartBackground({kSquid, "-N", "-f", m_dir + "/squid.conf"}, {}, m_dir + "/stdout.log");
        if (m_pid <= 0) {
            m_error = "cannot start squid";
            return false;
        }
        if (waitReady(20000)) return true;
        stop();
        m_error = "squid did not start: " + ReadFile(m_dir + "/stdout.log") + cacheLog();
    }
    return false;
}

void SquidProxy::stop() {
    if (m_pid <= 0) return;
    // squid was started in a process group of its own, with its helpers.
    int pid = m_pid;
    m_pid = -1;
    kill(pid, SIGTERM);
    // 150 polls of 20 ms give squid about three seconds to exit after SIGTERM before the whole
    // group is killed.
    for (int i = 0; i < 150; ++i) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            kill(-pid, SIGTERM);  // helpers that outlived it
            return;
        }
        usleep(20000);
    }
    kill(-pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
}

std::string SquidProxy::accessLog() const {
    return ReadFile(m_dir + "/access.log");
}

std::string SquidProxy::cacheLog() const {
    return ReadFile(m_dir + "/cache.log");
}

std::vector<SquidLogEntry> SquidProxy::accessLogEntries() const {
    std::vector<SquidLogEntry> out;
    for (const std::string &line : Lines(accessLog())) {
        std::istringstream in(line);
        SquidLogEntry e;
        // A line whose five fields do not all parse, such as one with a non-numeric status, is
        // dropped.
        if (in >> e.client >> e.status >> e.method >> e.url >> e.user) out.push_back(e);
    }
    return out;
}

std::vector<SquidLogEntry> SquidProxy::waitForAccessLog(size_t count, int timeoutMs) const {
    std::vector<SquidLogEntry> entries = accessLogEntries();
    // On timeout it answers whatever it has, possibly fewer than count entries.
    for (int waited = 0; entries.size() < count && waited < timeoutMs; waited += 20) {
        usleep(20000);
        entries = accessLogEntries();
    }
    return entries;
}

std::vector<SquidLogEntry> SquidProxy::waitForConnects(size_t count, int timeoutMs) const {
    std::vector<SquidLogEntry> connects;
    // The log is read at least once even with timeoutMs 0; each pass rebuilds the list from the
    // whole log.
    for (int waited = 0;; waited += 20) {
        connects.clear();
        for (const SquidLogEntry &e : accessLogEntries())
            if (e.method == "CONNECT") connects.push_back(e);
        if (connects.size() >= count || waited >= timeoutMs) return connects;
        usleep(20000);
    }
}

}  // namespace wexltest
