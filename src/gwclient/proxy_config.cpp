// The proxy route to the gateway from the environment: curl's proxy
// variables and URL forms, its no_proxy matching, and the hand-over of the
// result to the gateway client.
#include "gwclient/proxy_config.h"

#include "gwclient/qxclient.h"
#include "support/log.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace {

// Longest proxy URL or no_proxy list looked at; longer values are refused
// (a proxy URL) or cut (no_proxy) rather than parsed without bound.
const size_t kMaxProxyText = 4096;

// Lower-cases a copy byte by byte; the cast to unsigned char keeps bytes above 0x7F from reaching
// tolower as negative values.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Answers -1 for anything but a hex digit, which percent_decode treats as a bad escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoding; false on a bad escape or a decoded NUL.
bool percent_decode(const std::string &in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // A '%' needs two more characters: in "a%4" (size 3) the '%' is at 1 and 3 >= 3 refuses
        // it, while "%41" decodes to 'A'.
        if (i + 2 >= in.size()) return false;
        int hi = hex_value(in[i + 1]);
        int lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // Two hex digits make one byte, e.g. "%3A" gives 3*16+10 = 58, a ':'. A decoded NUL is
        // refused because the user and password later travel as C strings, which it would cut
        // short.
        char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return false;
        out.push_back(c);
        i += 2;
    }
    return true;
}

// Leaves host, port and shown as they are so the caller can log them; only the password is wiped
// and the credentials dropped.
void unusable(ProxyChoice &out, const std::string &problem) {
    out.route = PROXY_ROUTE_UNUSABLE;
    out.problem = problem;
    OPENSSL_cleanse(&out.password[0], out.password.size());
    out.password.clear();
    out.hasCredentials = false;
}

// An address family and its bytes, from a text that may be in brackets.
bool parse_ip(std::string text, int *family, unsigned char bytes[16]) {
    // Brackets are removed so "[::1]" parses as IPv6; IPv4 is tried first, and the 16 bytes are
    // zeroed so an IPv4 result leaves the last 12 at zero.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    memset(bytes, 0, 16);
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        *family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        *family = AF_INET6;
        return true;
    }
    return false;
}

// Compares the first `bits` bits. For bits 20: two whole bytes go to memcmp, then mask 0xF0
// compares the high four bits of the third byte. Bits 0 matches every address.
bool prefix_equal(const unsigned char *a, const unsigned char *b, int bits) {
    int whole = bits / 8;
    if (memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    int rest = bits % 8;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// "*" matches every host. An IP host is compared with an address or CIDR entry; an entry that is
// not an IP falls through to name matching.
bool entry_matches(std::string entry, const std::string &host) {
    if (entry.empty()) return false;
    if (entry == "*") return true;
    // An IP host against an address or a CIDR range.
    int hostFamily = 0;
    unsigned char hostBytes[16];
    if (parse_ip(host, &hostFamily, hostBytes)) {
        std::string address = entry;
        int bits = -1;
        size_t slash = entry.find('/');
        if (slash != std::string::npos) {
            address = entry.substr(0, slash);
            std::string b = entry.substr(slash + 1);
            // The prefix length must be one to three digits, so atoi cannot overflow; widths above
            // 32 or 128 are refused below.
            if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos)
                return false;
            bits = atoi(b.c_str());
        }
        int family = 0;
        unsigned char bytes[16];
        if (parse_ip(address, &family, bytes)) {
            if (family != hostFamily) return false;
            int width = family == AF_INET ? 32 : 128;
            if (bits < 0) bits = width;
            if (bits > width) return false;
            return prefix_equal(bytes, hostBytes, bits);
        }
    }
    // Names: the entry itself or a subdomain of it.
    if (entry[0] == '.') entry.erase(0, 1);
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    std::string h = host;
    if (!h.empty() && h.back() == '.') h.pop_back();
    entry = lower(entry);
    h = lower(h);
    if (entry.empty() || h.size() < entry.size()) return false;
    if (h == entry) return true;
    // The suffix must follow a dot: "example.com" matches "a.example.com" but not
    // "badexample.com". The size check keeps the index before the suffix in range.
    return h.size() > entry.size() &&
           h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
           h[h.size() - entry.size() - 1] == '.';
}

// The first name, in array order, whose value is set and non-empty; an empty variable counts as
// unset. *which is written only on success.
const char *first_set(ProxyEnvLookup lookup, const char *const *names, size_t count,
                      const char **which) {
    for (size_t i = 0; i < count; ++i) {
        const char *value = lookup(names[i]);
        if (value && *value) {
            *which = names[i];
            return value;
        }
    }
    return nullptr;
}

const char *env_lookup(const char *name) {
    return getenv(name);
}

}  // namespace

ProxyChoice::~ProxyChoice() {
    if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
}

// Every field but `source` is reset, since the callers set it before this call. Route starts
// unusable, so each early return leaves it so; only the last lines make it a proxy route.
void ParseProxyUrl(const char *text, ProxyChoice &out) {
    out.route = PROXY_ROUTE_UNUSABLE;
    out.host.clear();
    out.port = 0;
    out.user.clear();
    out.password.clear();
    out.hasCredentials = false;
    out.shown.clear();
    out.problem.clear();
    if (!text || !*text) return unusable(out, "empty proxy URL");
    std::string url(text);
    if (url.size() > kMaxProxyText) return unusable(out, "proxy URL too long");
    // Bytes up to the space, and DEL, are refused; bytes from 0x80 pass because of the unsigned
    // cast.
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return unusable(out, "proxy URL with a blank or control character");
    }

    // Without "://" the scheme is http: "proxy:3128" gives host "proxy" and port 3128.
    std::string scheme = "http";
    size_t at = url.find("://");
    if (at != std::string::npos) {
        scheme = lower(url.substr(0, at));
        url.erase(0, at + 3);
    }
    // The authority ends at the first "/", "?" or "#".
    size_t end = url.find_first_of("/?#");
    std::string authority = url.substr(0, end);
    std::string userinfo;
    // The last '@' ends the user part, so "u:p@ss@host" keeps "u:p@ss" as user information and
    // "host" as the authority.
    size_t atSign = authority.rfind('@');
    if (atSign != std::string::npos) {
        userinfo = authority.substr(0, atSign);
        authority.erase(0, atSign + 1);
    }

    std::string host;
    std::string portText;
    // A bracketed host is stored without brackets and must be an IPv6 address; only ":port" may
    // follow the ']'.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return unusable(out, "IPv6 address without a closing ]");
        host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return unusable(out, "text after the IPv6 address");
            portText = rest.substr(1);
        }
        int family = 0;
        unsigned char bytes[16];
        if (!parse_ip(host, &family, bytes) || family != AF_INET6)
            return unusable(out, "bad IPv6 address");
    } else {
        size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    out.host = host;
    std::string hostShown = host.find(':') != std::string::npos ? "[" + host + "]" : host;

    // An empty port text, as in "proxy:", keeps the default port.
    long port = PROXY_DEFAULT_PORT;
    if (!portText.empty()) {
        // At most five digits, so strtol cannot overflow; "99999" passes here and is refused by
        // the range check. `shown` is set first so the log carries what was given.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
            out.shown = scheme + "://" + hostShown + ":" + portText;
            return unusable(out, "port '" + portText + "' is not a number from 1 to 65535");
        }
        port = strtol(portText.c_str(), nullptr, 10);
    }
    out.shown = scheme + "://" + hostShown + ":" + std::to_string(port);
    if (host.empty()) return unusable(out, "no proxy host");
    if (port < 1 || port > 65535)
        return unusable(out, "port " + std::to_string(port) + " is outside 1-65535");

    if (!userinfo.empty()) {
        // The first ':' splits user from password, so a password may contain ':'; no colon means
        // an empty password.
        size_t colon = userinfo.find(':');
        std::string user = userinfo.substr(0, colon);
        std::string password = colon == std::string::npos ? "" : userinfo.substr(colon + 1);
        bool ok = percent_decode(user, out.user) && percent_decode(password, out.password);
        // The undecoded copies are wiped; only the decoded texts in `out` remain.
        OPENSSL_cleanse(&password[0], password.size());
        OPENSSL_cleanse(&userinfo[0], userinfo.size());
        if (!ok) return unusable(out, "bad percent escape in the proxy user or password");
        // Credentials need a non-empty user. The shown text may name the user but never the
        // password.
        out.hasCredentials = !out.user.empty();
        if (!out.user.empty())
            out.shown = scheme + "://" + out.user + "@" + hostShown + ":" + std::to_string(port);
    }
    // The scheme is checked last so the problem and shown text carry the host and port; an https
    // proxy URL is refused here.
    if (scheme != "http")
        return unusable(out, "proxy scheme '" + scheme + "' is not supported (only http)");
    out.port = static_cast<int>(port);
    out.route = PROXY_ROUTE_PROXY;
}

// The list is read up to 4096 bytes and split at commas, spaces and tabs; runs of separators make
// empty entries, which stop > pos skips. Host brackets are removed before matching.
bool NoProxyMatches(const char *list, const char *host) {
    if (!list || !host || !*host) return false;
    std::string text(list, strnlen(list, kMaxProxyText));
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t stop = text.find_first_of(", \t", pos);
        if (stop == std::string::npos) stop = text.size();
        if (stop > pos && entry_matches(text.substr(pos, stop - pos), h)) return true;
        pos = stop + 1;
    }
    return false;
}

// Only the https_proxy and all_proxy variables are read, lower case before upper case. A no_proxy
// match keeps the route direct but names the variable in `source`, which tells the caller not to
// ask the desktop.
void ProxyFromEnvironment(const char *gatewayHost, ProxyChoice &out, ProxyEnvLookup lookup) {
    if (!lookup) lookup = &env_lookup;
    out.route = PROXY_ROUTE_DIRECT;
    out.source.clear();
    static const char *const kProxyNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                              "ALL_PROXY"};
    static const char *const kNoProxyNames[] = {"no_proxy", "NO_PROXY"};
    const char *which = nullptr;
    const char *url = first_set(lookup, kProxyNames, 4, &which);
    if (!url) return;
    const char *noProxyName = nullptr;
    const char *noProxy = first_set(lookup, kNoProxyNames, 2, &noProxyName);
    if (noProxy && NoProxyMatches(noProxy, gatewayHost)) {
        out.source = noProxyName;
        return;
    }
    out.source = which;
    ParseProxyUrl(url, out);
}

namespace {

// The desktop's proxy for the gateway when the environment names none.
void desktop_choice(QXClient &client, DesktopProxyLookup desktop, ProxyChoice &choice,
                    const char *module) {
    // An IPv6 literal host (it contains ':') is bracketed in the URL handed to the desktop lookup;
    // `why` keeps its memory message when formatting fails.
    QXStr url;
    const QXStr &host = client.serverURL->host();
    bool literal6 = host.findChar(':') >= 0;
    std::string uri;
    std::string why = "no memory for the gateway URL";
    if (url.format("https://%s%s%s:%d/", literal6 ? "[" : "", host.c_str(), literal6 ? "]" : "",
                   client.serverURL->port()) < 0 ||
        !desktop(url.c_str(), uri, why)) {
        QXLOG(module, QXLOG_WARN, "The desktop's proxy settings cannot be read: %s", why.c_str());
        return;
    }
    if (uri.empty() || uri.compare(0, 9, "direct://") == 0) return;
    choice.source = "the desktop's proxy settings";
    ParseProxyUrl(uri.c_str(), choice);
}

}  // namespace

void RouteClientToGateway(QXClient &client, const char *module, DesktopProxyLookup desktop) {
    ProxyChoice choice;
    const char *host = client.serverURL->host().c_str();
    ProxyFromEnvironment(host, choice);
    // The desktop is asked only when the environment named nothing at all, neither a proxy nor a
    // no_proxy match.
    if (choice.route == PROXY_ROUTE_DIRECT && choice.source.empty() && desktop)
        desktop_choice(client, desktop, choice, module);
    switch (choice.route) {
        case PROXY_ROUTE_PROXY: {
            QXLOG(module, QXLOG_INFO, "Reaching %s through the proxy %s named by %s", host,
                  choice.shown.c_str(), choice.source.c_str());
            QXStr port;
            // Compares with the client's current proxy host and port text; a failed format counts
            // as a different proxy.
            bool sameProxy = port.format("%d", choice.port) >= 0 &&
                             client.proxyServer.equals(choice.host.c_str()) &&
                             client.proxyPort.equals(port.c_str());
            // Credentials from the URL always replace what the client holds.
            if (choice.hasCredentials) {
                client.setProxy(choice.host.c_str(), choice.port, choice.user.c_str(),
                                choice.password.c_str());
            } else if (!sameProxy) {
                client.setProxy(choice.host.c_str(), choice.port, nullptr, nullptr);
            }
            // Otherwise the credentials this process already has for the
            // proxy (asked for or from the keyring) go on being used.
            client.proxyProblem.clear();
            // Records whether the credentials came from the URL.
            client.proxyCredentialsFromUrl = choice.hasCredentials;
            break;
        }
        case PROXY_ROUTE_UNUSABLE:
            QXLOG(module, QXLOG_ERROR, "The proxy %s named by %s cannot be used: %s",
                  choice.shown.empty() ? "(none)" : choice.shown.c_str(), choice.source.c_str(),
                  choice.problem.c_str());
            client.setProxy(nullptr, 0, nullptr, nullptr);
            // The problem must be recorded (a connection without it would go
            // direct); its shorter form when the whole text cannot be held.
            if (client.proxyProblem.format("the proxy %s named by %s cannot be used: %s",
                                           choice.shown.empty() ? "(none)" : choice.shown.c_str(),
                                           choice.source.c_str(), choice.problem.c_str()) < 0 &&
                !client.proxyProblem.assign("the proxy cannot be used"))
                QXLOG(module, QXLOG_ERROR, "No memory for the proxy problem");
            break;
        default:
            // A non-empty source on a direct route can only be the no_proxy variable that matched
            // the gateway host.
            if (!choice.source.empty())
                QXLOG(module, QXLOG_INFO, "Reaching %s directly: %s names it", host,
                      choice.source.c_str());
            client.setProxy(nullptr, 0, nullptr, nullptr);
            client.proxyProblem.clear();
            break;
    }
}
