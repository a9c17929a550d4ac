// The nginx test gateway: temporary tree, certificate, configuration,
// start and stop, and reading its logs.
#include "common/nginx_gateway.h"

#include "common/home.h"
#include "common/process.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctype.h>
#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

namespace wexltest {

namespace {

const char kNginx[] = "/usr/sbin/nginx";
const char kOpenssl[] = "/usr/bin/openssl";

// Removes each entry and returns 0, so the walk continues past entries that cannot be removed.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

void RemoveTree(const std::string &dir) {
    // FTW_DEPTH visits a directory's contents before the directory itself, so remove() finds it
    // empty; FTW_PHYS walks symbolic links themselves instead of their targets.
    if (!dir.empty()) nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool MakeDirs(const std::string &path) {
    std::string partial;
    size_t pos = 0;
    // Makes each prefix that ends before a slash, then the full path: "/t/a/b" gives "/t", "/t/a",
    // "/t/a/b"; the search starts past the leading slash, and existing directories (EEXIST) count
    // as success.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

bool CanConnect(int port) {
    int fd = ConnectLoopback(port, false);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Splits an access log line; fields in double quotes may hold spaces.
// nginx writes a quote (and other bytes it escapes) in a logged header as
// "\xHH"; the header as it was sent.
std::string Unescape(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A "\x22" becomes a double quote; a backslash and x not followed by two hex digits are
        // copied unchanged.
        if (field.compare(i, 2, "\\x") == 0 && i + 3 < field.size() &&
            isxdigit((unsigned char)field[i + 2]) && isxdigit((unsigned char)field[i + 3])) {
            out.push_back((char)strtol(field.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Fields are space-separated tokens, or text between double quotes taken whole; nginx escapes a
// quote inside a quoted value as \x22, so the next quote always closes the field.
bool ParseAccessLine(const std::string &line, AccessLogEntry &e) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) return false;
            fields.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = line.find(' ', i);
            if (end == std::string::npos) end = line.size();
            fields.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    // Ten fields, in the order of the wexl log_format; any other count, such as an unterminated or
    // foreign line, is rejected.
    if (fields.size() != 10) return false;
    e.connection = strtol(fields[0].c_str(), nullptr, 10);
    e.connectionRequests = strtol(fields[1].c_str(), nullptr, 10);
    e.request = fields[2];
    e.status = (int)strtol(fields[3].c_str(), nullptr, 10);
    e.bytes = strtol(fields[4].c_str(), nullptr, 10);
    e.cookie = fields[5];
    e.userAgent = fields[6];
    e.ifNoneMatch = Unescape(fields[7]);
    e.ifModifiedSince = Unescape(fields[8]);
    // $ssl_session_reused logs "r" for a resumed session and "." otherwise.
    e.sessionReused = fields[9] == "r";
    return true;
}

}  // namespace

std::string HexLower(const unsigned char *bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High nibble first: the byte 0xAB gives "ab".
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

std::string DigestHex(const char *name, const void *data, size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const EVP_MD *md = EVP_get_digestbyname(name);
    // An unknown digest name or a failed digest gives "", which callers check for.
    if (!md || EVP_Digest(data, n, out, &len, md, nullptr) != 1) return "";
    return HexLower(out, len);
}

std::string Sha256Hex(const std::string &data) {
    return DigestHex("SHA256", data.data(), data.size());
}

NginxGateway::NginxGateway() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wexl-nginx-XXXXXX";
    // mkdtemp rewrites its argument in place, so the template is copied into a writable buffer
    // with a terminating NUL.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        m_error = "mkdtemp failed";
        return;
    }
    m_dir = buf.data();
    m_docRoot = m_dir + "/www";
    m_certPath = m_dir + "/cert.pem";
    m_keyPath = m_dir + "/key.pem";
    m_confPath = m_dir + "/nginx.conf";
    m_accessLogPath = m_dir + "/logs/access.log";
    m_errorLogPath = m_dir + "/logs/error.log";
    // The tmp directory receives the temporary paths that writeConfig names.
    for (const char *sub : {"/www", "/logs", "/tmp"}) {
        if (!MakeDirs(m_dir + sub)) {
            m_error = std::string("cannot make ") + m_dir + sub;
            return;
        }
    }
    // A missing nginx leaves m_ok false with the reason in m_error, so start() returns false.
    if (access(kNginx, X_OK) != 0) {
        m_error = "nginx is not installed (/usr/sbin/nginx, Debian package nginx-light)";
        return;
    }
    m_ok = makeCertificate();
}

NginxGateway::~NginxGateway() {
    stop();
    RemoveTree(m_dir);
}

bool NginxGateway::makeCertificate() {
    ProcessOptions opt;
    opt.argv = {
        kOpenssl,   "req",           "-x509",   "-newkey",
        "rsa:2048", "-nodes",        "-keyout", m_keyPath,
        "-out",     m_certPath,      "-days",   "3",
        "-subj",    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"};
    opt.timeoutMs = 60000;
    ProcessResult res = RunProcess(opt);
    if (res.status != 0) {
        m_error = "openssl req failed: " + res.err;
        return false;
    }
    FILE *f = fopen(m_certPath.c_str(), "r");
    if (!f) {
        m_error = "certificate not written";
        return false;
    }
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!cert) {
        m_error = "certificate not readable";
        return false;
    }
    unsigned char *der = nullptr;
    int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0) {
        m_error = "certificate not encodable";
        return false;
    }
    // The fingerprints are taken over the DER bytes, not over the PEM text on disk.
    m_certDer.assign(der, der + len);
    OPENSSL_free(der);
    m_certMd5 = DigestHex("MD5", m_certDer.data(), m_certDer.size());
    m_certSha256 = DigestHex("SHA256", m_certDer.data(), m_certDer.size());
    return !m_certMd5.empty() && !m_certSha256.empty();
}

void NginxGateway::addLocation(const std::string &block) {
    m_locations.push_back(block);
}

void NginxGateway::addServerDirective(const std::string &directive) {
    m_serverDirectives.push_back(directive);
}

void NginxGateway::addRedirectChain(const std::string &prefix, int hops,
                                    const std::string &finalLocation) {
    for (int i = 1; i <= hops; ++i) {
        // Hop i redirects to the next hop and the last to finalLocation: prefix "r", 3 hops and
        // "/end" give /r1 to /r2, /r2 to /r3, /r3 to /end; zero hops adds nothing.
        std::string target = i == hops ? finalLocation : "/" + prefix + std::to_string(i + 1);
        addLocation("location = /" + prefix + std::to_string(i) + " { return 302 \"" + target +
                    "\"; }");
    }
}

void NginxGateway::addCookiePage(const std::string &path, const std::vector<std::string> &cookies,
                                 const std::string &body) {
    std::string block = "location = " + path + " {\n";
    for (const std::string &c : cookies)
        block += "    add_header Set-Cookie \"" + c + "\" always;\n";
    block += "    default_type text/plain;\n    return 200 \"" + body + "\";\n}";
    addLocation(block);
}

void NginxGateway::writeFile(const std::string &relativePath, const std::string &data) {
    std::string path = m_docRoot + "/" + relativePath;
    size_t slash = path.rfind('/');
    // relativePath may hold subdirectories, so the parent directories are made first.
    MakeDirs(path.substr(0, slash));
    WriteFile(path, data);
}

std::string NginxGateway::writeRandomFile(const std::string &relativePath, size_t size) {
    std::string path = m_docRoot + "/" + relativePath;
    size_t slash = path.rfind('/');
    MakeDirs(path.substr(0, slash));
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return "";
    // Seeding the generator with the size makes a file of a given size always get the same
    // contents.
    std::mt19937_64 gen(size);
    std::vector<uint64_t> block(8192);
    size_t left = size;
    while (left > 0) {
        for (uint64_t &w : block) w = gen();
        // The last block may be partial: 100000 bytes with 65536-byte blocks writes 65536, then
        // 34464.
        size_t n = std::min(left, block.size() * sizeof(uint64_t));
        fwrite(block.data(), 1, n, f);
        left -= n;
    }
    fclose(f);
    return path;
}

bool NginxGateway::writeConfig() {
    std::ostringstream c;
    // Without daemon mode or a master process, nginx stays one foreground process, so the pid
    // StartBackground returns is the server itself.
    c << "daemon off;\n"
      << "master_process off;\n"
      << "worker_processes 1;\n"
      << "pid " << m_dir << "/nginx.pid;\n"
      << "error_log " << m_errorLogPath << " info;\n"
      << "events { worker_connections 128; }\n"
      << "http {\n"
      << "    log_format wexl '$connection $connection_requests \"$request\" $status "
         "$body_bytes_sent \"$http_cookie\" \"$http_user_agent\" "
         "\"$http_if_none_match\" \"$http_if_modified_since\" $ssl_session_reused';\n"
      << "    access_log " << m_accessLogPath << " wexl;\n"
      << "    client_body_temp_path " << m_dir << "/tmp/body;\n"
      << "    proxy_temp_path " << m_dir << "/tmp/proxy;\n"
      << "    fastcgi_temp_path " << m_dir << "/tmp/fastcgi;\n"
      << "    uwsgi_temp_path " << m_dir << "/tmp/uwsgi;\n"
      << "    scgi_temp_path " << m_dir << "/tmp/scgi;\n"
      << "    types { text/html html htm; text/plain txt; application/zip zip jar; }\n"
      << "    default_type application/octet-stream;\n"
      << "    sendfile on;\n"
      << "    keepalive_timeout 60;\n"
      << "    keepalive_requests 1000;\n"
      // Relative Location headers: the gateway client sends the Location
      // text as the next request target as it is.
      << "    absolute_redirect off;\n"
      // Error answers are logged at once instead of after a lingering wait.
      << "    lingering_close off;\n"
      << "    server {\n"
      << "        listen 127.0.0.1:" << m_port << " ssl;\n";
    // The same port is also used on ::1 when m_ipv6 is set.
    if (m_ipv6) c << "        listen [::1]:" << m_port << " ssl;\n";
    c << "        server_name localhost;\n"
      << "        ssl_certificate " << m_certPath << ";\n"
      << "        ssl_certificate_key " << m_keyPath << ";\n"
      << "        ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "        root " << m_docRoot << ";\n";
    // Extra server directives come before the locations, each list in the order it was added.
    for (const std::string &d : m_serverDirectives) c << "        " << d << "\n";
    for (const std::string &l : m_locations) c << "        " << l << "\n";
    c << "    }\n}\n";
    WriteFile(m_confPath, c.str());
    return FileExists(m_confPath);
}

bool NginxGateway::waitReady(int timeoutMs) {
    // Polls every 20 ms, so a 10000 ms timeout allows up to 500 tries.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int st = 0;
        // WNOHANG checks for an exit without blocking; a child that exited is reaped here, so
        // stop() does not try to stop it again.
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_pid = -1;  // exited (e.g. the port was taken): reaped here
            return false;
        }
        if (CanConnect(m_port)) return true;
        usleep(20000);
    }
    return false;
}

bool NginxGateway::start() {
    if (!m_ok) return false;
    // Already running: the current port and configuration stay, so routes added since then take
    // effect only after stop() and start().
    if (m_pid > 0) return true;
    // Up to five attempts, because FreeLoopbackPort releases the port before nginx binds it; if
    // another process takes it, nginx exits, waitReady fails and the next attempt picks a fresh
    // port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLoopbackPort();
        if (m_port == 0 || !writeConfig()) continue;
        m_pid = StartBackground({kNginx, "-p", m_dir + "/", "-c", m_confPath, "-e", m_errorLogPath},
                                {}, m_dir + "/logs/stdout.log");
        if (m_pid <= 0) {
            m_error = "cannot start nginx";
            return false;
        }
        if (waitReady(10000)) return true;
        // A timeout in waitReady leaves nginx running, so it is stopped before the next attempt.
        if (m_pid > 0) stop();
        // m_error is overwritten on each attempt, so it holds only the last attempt's logs.
        m_error = "nginx did not start: " + errorLog() + ReadFile(m_dir + "/logs/stdout.log");
    }
    return false;
}

void NginxGateway::stop() {
    if (m_pid > 0) StopBackground(m_pid);
    // Reset in every case, so start() can run again.
    m_pid = -1;
}

std::string NginxGateway::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(m_port);
}

std::string NginxGateway::accessLog() const {
    return ReadFile(m_accessLogPath);
}

std::string NginxGateway::errorLog() const {
    return ReadFile(m_errorLogPath);
}

std::vector<AccessLogEntry> NginxGateway::accessLogEntries() const {
    std::vector<AccessLogEntry> out;
    for (const std::string &line : Lines(accessLog())) {
        AccessLogEntry e;
        // Lines that do not parse are skipped.
        if (ParseAccessLine(line, e)) out.push_back(e);
    }
    return out;
}

std::vector<AccessLogEntry> NginxGateway::waitForAccessLog(size_t count, int timeoutMs) const {
    std::vector<AccessLogEntry> entries = accessLogEntries();
    // Rereads the log every 20 ms until it holds `count` entries or the time is up; either way the
    // entries so far are returned, so the caller checks the count.
    for (int waited = 0; entries.size() < count && waited < timeoutMs; waited += 20) {
        usleep(20000);
        entries = accessLogEntries();
    }
    return entries;
}

}  // namespace wexltest
