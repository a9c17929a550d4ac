// A real HTTPS test gateway: Debian's nginx started as the current user on a
// free loopback port, from a configuration written by the test, with a
// certificate generated for it (openssl command line). Everything it needs
// (configuration, certificate, document root, logs, temp dirs, pid file)
// lives under one temporary directory that goes away with the object.
//
// Use: construct, fill the document root and add location blocks or server
// directives, then start(). The access log has one line per request:
//   <connection> <connection_requests> "<request line>" <status> <bytes>
//   "<Cookie header>" "<User-Agent header>" "<If-None-Match header>"
//   "<If-Modified-Since header>" <ssl_session_reused: "r" or ".">
// so a test can tell which TCP connection carried which request, which
// requests were conditional and which TLS sessions were resumed.
#ifndef WEXL_TESTS_COMMON_NGINX_GATEWAY_H
#define WEXL_TESTS_COMMON_NGINX_GATEWAY_H

#include "common/net.h"  // the loopback port helpers that gateway tests use beside it

#include <string>
#include <vector>

namespace wexltest {

// One parsed access log line.
struct AccessLogEntry {
    long connection = 0;          // nginx's $connection: serial number of the TCP connection
    long connectionRequests = 0;  // $connection_requests: 1 for the first request on it
    std::string request;          // "GET /x HTTP/1.0"
    int status = 0;
    long bytes = 0;
    std::string cookie;           // the Cookie header, "-" when absent
    std::string userAgent;        // the User-Agent header, "-" when absent
    std::string ifNoneMatch;      // the If-None-Match header, "-" when absent
    std::string ifModifiedSince;  // the If-Modified-Since header, "-" when absent
    bool sessionReused = false;   // the connection resumed a TLS session
};

class NginxGateway {
public:
    // Makes the temporary tree and the certificate (CN "localhost", SAN
    // localhost, 127.0.0.1, ::1). Check ok() before use.
    NginxGateway();
    ~NginxGateway();  // stops nginx and removes the tree
    NginxGateway(const NginxGateway &) = delete;
    NginxGateway &operator=(const NginxGateway &) = delete;

    bool ok() const { return m_ok; }
    const std::string &error() const { return m_error; }

    // Configuration, before start(). A location block is raw nginx text,
    // e.g. "location = /x { return 302 /y; }". Server directives go inside
    // the server block before the locations.
    void addLocation(const std::string &block);
    void addServerDirective(const std::string &directive);
    // Also listen on [::1] (same port). Off by default.
    void listenIPv6(bool on) { m_ipv6 = on; }
    // Convenience: /<prefix>1 .. /<prefix>N each answer 302 to the next; the
    // last one answers 302 to `finalLocation`.
    void addRedirectChain(const std::string &prefix, int hops, const std::string &finalLocation);
    // Convenience: an exact location that answers 200 with `body` and one
    // Set-Cookie header per element of `cookies` (header values as given).
    void addCookiePage(const std::string &path, const std::vector<std::string> &cookies,
                       const std::string &body);

    // Writes a file below the document root (directories are made).
    void writeFile(const std::string &relativePath, const std::string &data);
    // Writes a file of `size` pseudo-random bytes; answers its path.
    std::string writeRandomFile(const std::string &relativePath, size_t size);

    // Writes the configuration, starts nginx and waits until it accepts
    // connections. Retries on another port if the chosen one was taken.
    bool start();
    void stop();
    bool running() const { return m_pid > 0; }

    int port() const { return m_port; }
    std::string host() const { return "127.0.0.1"; }
    // "https://127.0.0.1:<port>"
    std::string baseUrl() const;

    const std::string &dir() const { return m_dir; }
    const std::string &docRoot() const { return m_docRoot; }
    const std::string &certPath() const { return m_certPath; }  // PEM
    const std::string &keyPath() const { return m_keyPath; }    // PEM, unencrypted
    // Lowercase hexadecimal digests of the certificate's DER bytes.
    const std::string &certMd5() const { return m_certMd5; }
    const std::string &certSha256() const { return m_certSha256; }
    const std::vector<unsigned char> &certDer() const { return m_certDer; }

    std::string accessLog() const;
    std::vector<AccessLogEntry> accessLogEntries() const;
    // Waits (up to timeoutMs) until the access log has at least `count`
    // lines: nginx writes a line after the response has gone out, so a client
    // can be a little faster than the log. Answers the entries.
    std::vector<AccessLogEntry> waitForAccessLog(size_t count, int timeoutMs = 5000) const;
    std::string errorLog() const;

private:
    bool makeCertificate();
    bool writeConfig();
    bool waitReady(int timeoutMs);

    bool m_ok = false;
    std::string m_error;
    std::string m_dir;
    std::string m_docRoot;
    std::string m_certPath;
    std::string m_keyPath;
    std::string m_confPath;
    std::string m_accessLogPath;
    std::string m_errorLogPath;
    std::string m_certMd5;
    std::string m_certSha256;
    std::vector<unsigned char> m_certDer;
    std::vector<std::string> m_locations;
    std::vector<std::string> m_serverDirectives;
    bool m_ipv6 = false;
    int m_port = 0;
    int m_pid = -1;
};

// Lowercase hexadecimal text of bytes.
std::string HexLower(const unsigned char *bytes, size_t n);
// Lowercase hexadecimal digest of bytes with the OpenSSL digest of that
// name ("SHA256", "MD5"); "" when the name is unknown or digesting fails.
std::string DigestHex(const char *name, const void *data, size_t n);
// Lowercase hexadecimal SHA-256 of `data`.
std::string Sha256Hex(const std::string &data);

}  // namespace wexltest

#endif  // WEXL_TESTS_COMMON_NGINX_GATEWAY_H
