// How the gateway is reached: the proxy named by the environment (curl's
// variables and URL forms, no_proxy included), read once per gateway
// connection set-up. A proxy that is named but cannot be used is reported
// as such, so the caller can refuse to connect instead of going direct.
//
// Contracts: nothing here connects or resolves names; texts are copied into
// the ProxyChoice, whose password is wiped when it goes away. No function
// logs a password.
#ifndef WEXL_GWCLIENT_PROXY_CONFIG_H
#define WEXL_GWCLIENT_PROXY_CONFIG_H

#include <string>

class QXClient;

// Where a gateway connection goes.
enum ProxyRoute {
    PROXY_ROUTE_DIRECT = 0,    // no proxy configured, or no_proxy names the gateway
    PROXY_ROUTE_PROXY = 1,     // through the HTTP proxy in host/port
    PROXY_ROUTE_UNUSABLE = 2,  // a proxy is configured but cannot be used (problem says why)
};

// Curl's default port of a proxy URL that names none.
enum { PROXY_DEFAULT_PORT = 1080 };

struct ProxyChoice {
    ProxyChoice() = default;
    ~ProxyChoice();  // wipes the password
    ProxyChoice(const ProxyChoice &) = delete;
    ProxyChoice &operator=(const ProxyChoice &) = delete;

    int route = PROXY_ROUTE_DIRECT;
    std::string source;    // where it came from: "https_proxy", "ALL_PROXY", ...
    std::string host;      // without brackets for an IPv6 literal
    int port = 0;          // 1..65535 for PROXY_ROUTE_PROXY
    std::string user;      // percent-decoded; may be "DOMAIN\user"
    std::string password;  // percent-decoded; never logged
    bool hasCredentials = false;
    std::string shown;    // the proxy for log lines: scheme://[user@]host:port, no password
    std::string problem;  // PROXY_ROUTE_UNUSABLE: why
};

// Parses a proxy URL the way curl reads its proxy variables:
// [scheme://][user[:password]@]host[:port][/...], host a name, an IPv4
// address or an IPv6 literal in brackets; no scheme means http; user and
// password are percent-decoded; no port means 1080. Only "http" can be
// spoken: any other scheme (socks*, https, ...), an empty host, a bad
// percent escape or a port outside 1..65535 sets PROXY_ROUTE_UNUSABLE with
// the problem. Otherwise PROXY_ROUTE_PROXY. `out.source` is left alone.
void ParseProxyUrl(const char *text, ProxyChoice &out);

// Whether a no_proxy list names `host` as curl reads it: entries separated
// by commas and/or blanks; "*" alone matches everything; a name matches
// itself and its subdomains (a leading "." is ignored, case does not
// matter, a trailing "." of either side is ignored); an IP address or CIDR
// range (IPv4 or IPv6, brackets allowed) matches an IP host in that range.
bool NoProxyMatches(const char *list, const char *host);

// Lookup of an environment variable (getenv, or a table in tests).
typedef const char *(*ProxyEnvLookup)(const char *name);

// The route to `gatewayHost` (a name or address, IPv6 without brackets)
// from the environment: https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY
// (the first that is set and not empty; http_proxy is not used for an
// https gateway); no_proxy, NO_PROXY decide whether it is bypassed.
void ProxyFromEnvironment(const char *gatewayHost, ProxyChoice &out,
                          ProxyEnvLookup lookup = nullptr);

// The desktop's proxy for a URL ("direct://" for none, else a proxy URL);
// false with `why` when the desktop cannot be asked.
typedef bool (*DesktopProxyLookup)(const char *url, std::string &proxyUri, std::string &why);

// Applies the route to the client's gateway (its serverURL must be set):
// the environment's proxy, else (when the environment names none and
// `desktop` is given) the desktop's; a proxy with the URL's credentials (or
// those the client already holds for the same proxy), no proxy, or the
// client's proxy problem (then every open of it fails). Logs the route,
// never with a password. `module` names the log module of the caller.
void RouteClientToGateway(QXClient &client, const char *module,
                          DesktopProxyLookup desktop = nullptr);

#endif  // WEXL_GWCLIENT_PROXY_CONFIG_H
