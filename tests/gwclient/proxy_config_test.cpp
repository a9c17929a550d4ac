// The proxy route from the environment without a network: curl's proxy URL
// forms (credentials, IPv6, default port, schemes it cannot speak), its
// no_proxy matching (names, suffixes, addresses, CIDR ranges, "*"), and the
// order in which the variables are read.
#include "gwclient/proxy_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(ProxyUrl, FormsAsCurlReadsThem) {
    struct Case {
        const char *url;
        int route;
        const char *host;
        int port;
        const char *user;
        const char *password;
        const char *shown;
    } cases[] = {
        {"http://proxy.corp:3128", PROXY_ROUTE_PROXY, "proxy.corp", 3128, "", "",
         "http://proxy.corp:3128"},
        {"proxy.corp", PROXY_ROUTE_PROXY, "proxy.corp", 1080, "", "", "http://proxy.corp:1080"},
        {"HTTP://proxy.corp:8080/", PROXY_ROUTE_PROXY, "proxy.corp", 8080, "", "",
         "http://proxy.corp:8080"},
        {"http://[::1]:3128", PROXY_ROUTE_PROXY, "::1", 3128, "", "", "http://[::1]:3128"},
        {"http://[fe80::1]", PROXY_ROUTE_PROXY, "fe80::1", 1080, "", "", "http://[fe80::1]:1080"},
        {"http://al%20ice:p%40ss%3Aw%25rd@127.0.0.1:3128", PROXY_ROUTE_PROXY, "127.0.0.1", 3128,
         "al ice", "p@ss:w%rd", "http://al ice@127.0.0.1:3128"},
        {"http://CORP%5Calice:pw@10.0.0.1:8080", PROXY_ROUTE_PROXY, "10.0.0.1", 8080, "CORP\\alice",
         "pw", "http://CORP\\alice@10.0.0.1:8080"},
        {"http://user@h:1", PROXY_ROUTE_PROXY, "h", 1, "user", "", "http://user@h:1"},
        {"http://h:65535", PROXY_ROUTE_PROXY, "h", 65535, "", "", "http://h:65535"},
        // What cannot be used.
        {"socks5://127.0.0.1:1080", PROXY_ROUTE_UNUSABLE, "127.0.0.1", 0, "", "",
         "socks5://127.0.0.1:1080"},
        {"socks5h://u:secret@h:1080", PROXY_ROUTE_UNUSABLE, "h", 0, "", "", "socks5h://u@h:1080"},
        {"https://h:443", PROXY_ROUTE_UNUSABLE, "h", 0, "", "", "https://h:443"},
        {"http://h:0", PROXY_ROUTE_UNUSABLE, "h", 0, "", "", "http://h:0"},
        {"http://h:65536", PROXY_ROUTE_UNUSABLE, "h", 0, "", "", "http://h:65536"},
        {"http://h:80a", PROXY_ROUTE_UNUSABLE, "h", 0, "", "", "http://h:80a"},
        {"http://:3128", PROXY_ROUTE_UNUSABLE, "", 0, "", "", "http://:3128"},
        {"http://[::1", PROXY_ROUTE_UNUSABLE, "", 0, "", "", ""},
        {"http://u:bad%2@h:1", PROXY_ROUTE_UNUSABLE, "h", 0, "", "", "http://h:1"},
        {"http://u:nul%00@h:1", PROXY_ROUTE_UNUSABLE, "h", 0, "", "", "http://h:1"},
        {"http://h :1", PROXY_ROUTE_UNUSABLE, "", 0, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        ProxyChoice choice;
        ParseProxyUrl(c.url, choice);
        EXPECT_EQ(choice.route, c.route) << choice.problem;
        EXPECT_EQ(choice.host, c.host);
        if (c.route == PROXY_ROUTE_PROXY) {
            EXPECT_EQ(choice.port, c.port);
            EXPECT_EQ(choice.user, c.user);
            EXPECT_EQ(choice.password, c.password);
            EXPECT_EQ(choice.hasCredentials, *c.user != '\0');
        } else {
            EXPECT_FALSE(choice.problem.empty());
            EXPECT_TRUE(choice.password.empty());
        }
        EXPECT_EQ(choice.shown, c.shown);
        // The text shown in log lines never holds a password.
        EXPECT_EQ(choice.shown.find("secret"), std::string::npos);
        EXPECT_EQ(choice.shown.find("p@ss"), std::string::npos);
    }
}

TEST(NoProxy, MatchesAsCurlDoes) {
    struct Case {
        const char *list;
        const char *host;
        bool bypass;
    } cases[] = {
        {"*", "gw.corp.example", true},
        {"corp.example", "gw.corp.example", true},
        {".corp.example", "gw.corp.example", true},
        {"corp.example", "corp.example", true},
        {"CORP.Example.", "gw.corp.example", true},
        {"corp.example", "gw.corp.example.", true},
        {"orp.example", "gw.corp.example", false},  // a suffix only at a dot
        {"gw.corp.example", "corp.example", false},
        {"other, corp.example", "gw.corp.example", true},
        {"other corp.example", "gw.corp.example", true},
        {"other,,\tcorp.example", "gw.corp.example", true},
        {"localhost,127.0.0.1", "127.0.0.1", true},
        {"127.0.0.0/8", "127.0.0.1", true},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.200", true},
        {"192.168.1.0/25", "192.168.1.200", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"127.0.0.1/33", "127.0.0.1", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"::1", "[::1]", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"127.0.0.0/8", "::1", false},
        {"", "gw", false},
        {"*.corp.example", "gw.corp.example", false},  // "*" alone only
    };
    for (const Case &c : cases) {
        EXPECT_EQ(NoProxyMatches(c.list, c.host), c.bypass) << c.list << " / " << c.host;
    }
}

std::map<std::string, std::string> g_env;

const char *Lookup(const char *name) {
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(ProxyEnvironment, VariablesInCurlsOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        int route;
        const char *source;
        const char *host;
    } cases[] = {
        {{}, PROXY_ROUTE_DIRECT, "", ""},
        {{{"http_proxy", "http://h:1"}, {"HTTP_PROXY", "http://h:2"}}, PROXY_ROUTE_DIRECT, "", ""},
        {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}},
         PROXY_ROUTE_PROXY,
         "https_proxy",
         "a"},
        {{{"HTTPS_PROXY", "http://b:1"}, {"all_proxy", "http://c:1"}},
         PROXY_ROUTE_PROXY,
         "HTTPS_PROXY",
         "b"},
        {{{"https_proxy", ""}, {"all_proxy", "http://c:1"}}, PROXY_ROUTE_PROXY, "all_proxy", "c"},
        {{{"ALL_PROXY", "http://d:1"}}, PROXY_ROUTE_PROXY, "ALL_PROXY", "d"},
        {{{"https_proxy", "http://a:1"}, {"no_proxy", "gw.example"}},
         PROXY_ROUTE_DIRECT,
         "no_proxy",
         ""},
        {{{"https_proxy", "http://a:1"}, {"NO_PROXY", "example"}},
         PROXY_ROUTE_DIRECT,
         "NO_PROXY",
         ""},
        {{{"https_proxy", "http://a:1"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}},
         PROXY_ROUTE_PROXY,
         "https_proxy",
         "a"},
        {{{"https_proxy", "socks5://a:1"}}, PROXY_ROUTE_UNUSABLE, "https_proxy", "a"},
    };
    for (const Case &c : cases) {
        g_env = c.env;
        ProxyChoice choice;
        ProxyFromEnvironment("gw.example", choice, &Lookup);
        EXPECT_EQ(choice.route, c.route) << c.source;
        EXPECT_EQ(choice.source, c.source);
        EXPECT_EQ(choice.host, c.host) << c.source;
    }
    g_env.clear();
}

}  // namespace
