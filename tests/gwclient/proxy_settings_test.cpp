// Proxy settings: the address copy and how the credentials are normalised
// (a "domain\user" text split unless another domain was given).
#include "gwclient/proxy_auth.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <string.h>

#include <string>

namespace {

std::string Text(const char *s) {
    return s ? s : "(null)";
}

TEST(ProxySettings, NormalisesCredentials) {
    struct Case {
        const char *user;
        const char *password;
        const char *domain;
        const char *wantUser;
        const char *wantPassword;
        const char *wantDomain;
    } cases[] = {
        {"alice", "pw", nullptr, "alice", "pw", ""},
        {"alice", "pw", "CORP", "alice", "pw", "CORP"},
        {"CORP\\alice", "pw", nullptr, "alice", "pw", "CORP"},
        {"CORP\\alice", "pw", "CORP", "alice", "pw", "CORP"},
        // Another domain given: both kept as they are.
        {"CORP\\alice", "pw", "OTHER", "CORP\\alice", "pw", "OTHER"},
        {"CORP\\a\\b", nullptr, nullptr, "a\\b", nullptr, "CORP"},
        {nullptr, nullptr, "CORP", nullptr, nullptr, "CORP"},
        {"", "pw", nullptr, nullptr, "pw", ""},
    };
    for (const Case &c : cases) {
        ProxySettings p(nullptr, 0);
        // Setting "old" first makes each case show that the second call replaces all three fields,
        // so a null user or password must come back null rather than "old".
        p.set_credentials("old", "old", "old");
        p.set_credentials(c.user, c.password, c.domain);
        // Names the case by its user and domain, so a failing expectation shows which row broke.
        std::string what = Text(c.user) + " / " + Text(c.domain);
        // Text turns null into "(null)", so a null result and an empty one fail as different
        // strings.
        EXPECT_EQ(Text(c.wantUser), Text(p.user)) << what;
        EXPECT_EQ(Text(c.wantPassword), Text(p.password)) << what;
        EXPECT_EQ(Text(c.wantDomain), Text(p.domain)) << what;
    }
}

TEST(ProxySettings, CopiesOnlyAddressesOfAcceptableLength) {
    struct sockaddr_in in4;
    memset(&in4, 0, sizeof(in4));
    in4.sin_family = AF_INET;
    in4.sin_port = htons(3128);
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A sockaddr_in fits, so both its length and its bytes are expected to be copied unchanged.
    ProxySettings good(reinterpret_cast<sockaddr *>(&in4), sizeof(in4));
    EXPECT_EQ(sizeof(in4), good.addressLen);
    EXPECT_EQ(0, memcmp(&good.address, &in4, sizeof(in4)));

    char big[200];
    memset(big, 0x55, sizeof(big));
    // The 200 bytes of 0x55 are too long to take, so nothing is copied: the expected length is
    // zero, the family is zero and no user is set.
    ProxySettings tooLong(reinterpret_cast<sockaddr *>(big), sizeof(big));
    EXPECT_EQ(0u, tooLong.addressLen);
    EXPECT_EQ(0, tooLong.address.ss_family);
    EXPECT_EQ(nullptr, tooLong.user);
}

}  // namespace
