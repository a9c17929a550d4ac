// Peers for the TLS layer, connection and request engine tests, all on
// loopback: a throw-away PKI made with the openssl command line (a CA and a
// server certificate it signed), a real `openssl s_server` started on a free
// port, and the options that put the shared scripted peer
// (common/scripted_peer.h) on that PKI for the faults a real server will not
// produce on demand: silence, stalls, early closes, and a CONNECT proxy that
// relays to another local port.
#ifndef WEXL_TESTS_GWCLIENT_TLS_PEERS_H
#define WEXL_TESTS_GWCLIENT_TLS_PEERS_H

#include "common/home.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/process.h"
#include "common/scripted_peer.h"

#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace gwtest {

inline int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// A temporary directory removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wexl-tls-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) m_path = buf.data();
    }
    ~TempDir() {
        if (!m_path.empty()) nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::vector<unsigned char> PemFileToDer(const std::string &path) {
    std::vector<unsigned char> der;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return der;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!x) return der;
    int len = i2d_X509(x, nullptr);
    if (len > 0) {
        der.resize(static_cast<size_t>(len));
        unsigned char *p = der.data();
        i2d_X509(x, &p);
    }
    X509_free(x);
    return der;
}

// A CA and a server certificate (CN localhost) signed by it, made in a
// temporary directory with the openssl command line. The private keys live
// only there.
class TestPki {
public:
    TestPki() { m_ok = make(); }
    bool ok() const { return m_ok; }
    const std::string &error() const { return m_error; }
    std::string caPem() const { return m_dir.file("ca.pem"); }
    std::string serverPem() const { return m_dir.file("server.pem"); }
    std::string serverKey() const { return m_dir.file("server.key"); }
    const std::vector<unsigned char> &serverDer() const { return m_serverDer; }
    const std::vector<unsigned char> &caDer() const { return m_caDer; }
    std::string serverSha256() const {
        return wexltest::DigestHex("SHA256", m_serverDer.data(), m_serverDer.size());
    }
    std::string serverMd5() const {
        return wexltest::DigestHex("MD5", m_serverDer.data(), m_serverDer.size());
    }

private:
    bool run(const std::vector<std::string> &argv) {
        wexltest::ProcessOptions o;
        o.argv = argv;
        o.timeoutMs = 30000;
        wexltest::ProcessResult r = wexltest::RunProcess(o);
        if (r.status != 0) m_error = argv[1] + " failed: " + r.err;
        return r.status == 0;
    }
    bool make() {
        if (m_dir.path().empty()) return false;
        const std::string ssl = "/usr/bin/openssl";
        if (!run({ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", m_dir.file("ca.key"), "-out", caPem(), "-days", "2", "-subj",
                  "/CN=Wexl Test CA"}))
            return false;
        if (!run({ssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", serverKey(), "-out", m_dir.file("server.csr"), "-subj",
                  "/CN=localhost"}))
            return false;
        if (!run({ssl, "x509", "-req", "-in", m_dir.file("server.csr"), "-CA", caPem(), "-CAkey",
                  m_dir.file("ca.key"), "-CAcreateserial", "-out", serverPem(), "-days", "2"}))
            return false;
        m_serverDer = PemFileToDer(serverPem());
        m_caDer = PemFileToDer(caPem());
        return !m_serverDer.empty() && !m_caDer.empty();
    }

    TempDir m_dir;
    bool m_ok = false;
    std::string m_error;
    std::vector<unsigned char> m_serverDer;
    std::vector<unsigned char> m_caDer;
};

// `openssl s_server` on 127.0.0.1 and a port of its own choosing (it binds
// port 0 and prints it). Its output goes to a log the test can read.
class SServer {
public:
    // extraArgs e.g. {"-tls1_2"} or {"-www"} (else -rev is the serving mode). The server
    // certificate is sent with the CA behind it.
    SServer(const TestPki &pki, const std::vector<std::string> &extraArgs) {
        std::vector<std::string> argv = {
            "/usr/bin/openssl", "s_server", "-accept",       "127.0.0.1:0", "-cert",
            pki.serverPem(),    "-key",     pki.serverKey(), "-cert_chain", pki.caPem()};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        // Its standard input is /dev/null: without a serving mode s_server
        // would read end-of-file there and quit. -rev echoes lines reversed.
        if (std::find(argv.begin(), argv.end(), "-www") == argv.end()) argv.push_back("-rev");
        m_log = m_dir.file("s_server.log");
        m_pid = wexltest::StartBackground(argv, {}, m_log);
        for (int i = 0; i < 250 && m_port == 0 && m_pid > 0; ++i) {
            std::string text = wexltest::ReadFile(m_log);
            size_t at = text.find("ACCEPT ");
            if (at != std::string::npos) {
                size_t eol = text.find('\n', at);
                size_t colon = text.rfind(':', eol);
                if (eol != std::string::npos && colon != std::string::npos && colon > at)
                    m_port = atoi(text.substr(colon + 1, eol - colon - 1).c_str());
            }
            if (m_port == 0) usleep(20000);
        }
    }
    ~SServer() { wexltest::StopBackground(m_pid); }
    SServer(const SServer &) = delete;
    SServer &operator=(const SServer &) = delete;

    int port() const { return m_port; }
    std::string log() const { return wexltest::ReadFile(m_log); }
    // Waits (up to timeoutMs) until the log holds `text`.
    bool waitForLog(const std::string &text, int timeoutMs = 5000) const {
        for (int waited = 0; waited <= timeoutMs; waited += 20) {
            if (log().find(text) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }

private:
    TempDir m_dir;
    std::string m_log;
    int m_pid = -1;
    int m_port = 0;
};

// Options of the shared scripted peer for these tests: TLS with the server
// certificate of `pki`, or plain when it is null.
inline wexltest::ScriptedPeer::Options PeerOptions(const TestPki *pki) {
    return pki ? wexltest::ScriptedPeer::Options::Tls(pki->serverPem(), pki->serverKey())
               : wexltest::ScriptedPeer::Options::Plain();
}

}  // namespace gwtest

#endif  // WEXL_TESTS_GWCLIENT_TLS_PEERS_H
