// NTLM and Basic proxy credentials without a network: the published NTLM
// version 1 example, the negotiate header, the authenticate message and its
// offsets, the domain taken from the challenge, the bounded challenge
// reader against malformed challenges, and the Basic value.
#include "gwclient/ntlm.h"

#include "common/nginx_gateway.h"
#include "gwclient/ntlm_proxy.h"
#include "gwclient/proxy_auth.h"
#include "support/str.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

using gwtest::Base64;
using gwtest::ChallengeMessage;
using gwtest::ExpectedResponse;
using gwtest::GetU16;
using gwtest::GetU32;
using gwtest::PutU16;
using gwtest::PutU32;
using gwtest::Unbase64;
using gwtest::Wide;
using wexltest::HexLower;

namespace {

std::string Hex(const unsigned char *p, size_t n) {
    return HexLower(p, n);
}

std::string FromHex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// The published NTLM version 1 example: password "Password", server
// challenge 0123456789abcdef.
const char kExamplePassword[] = "Password";
const char kExampleChallenge[] = "0123456789abcdef";
const char kExampleNtHash[] = "a4f49c406510bdcab6824ee7c30fd852";
const char kExampleResponse[] = "67c43011f30298a2ad35ece64f16331c44bdbed927841f94";

// Decodes the message behind "NTLM " of a header value.
std::string MessageOf(const char *headerValue) {
    std::string value = headerValue ? headerValue : "";
    std::string message;
    if (value.compare(0, 5, "NTLM ") != 0 || !Unbase64(value.substr(5), &message)) return "";
    return message;
}

TEST(NtlmCrypto, PublishedVersion1Example) {
    unsigned char hash[NTLM_HASH_SIZE];
    ASSERT_TRUE(compute_nt_hash(kExamplePassword, hash));
    EXPECT_EQ(Hex(hash, sizeof(hash)), kExampleNtHash);

    std::string challenge = FromHex(kExampleChallenge);
    unsigned char response[NTLM_RESPONSE_SIZE];
    ASSERT_TRUE(ntlm_v1_response(hash, reinterpret_cast<const unsigned char *>(challenge.data()),
                                 response));
    EXPECT_EQ(Hex(response, sizeof(response)), kExampleResponse);
    // The fixture's own computation agrees, so the proxy tests check
    // against the published algorithm.
    std::string independent = ExpectedResponse(kExamplePassword, challenge);
    EXPECT_EQ(
        HexLower(reinterpret_cast<const unsigned char *>(independent.data()), independent.size()),
        kExampleResponse);
}

TEST(NtlmCrypto, HashesEveryByteWithAZeroHighByte) {
    // Long passwords go through more than one digest update, and bytes
    // above 0x7f are not converted.
    for (std::string password : {std::string(""), std::string(100, 'x'), std::string("p\xe4ss")}) {
        unsigned char hash[NTLM_HASH_SIZE];
        ASSERT_TRUE(compute_nt_hash(password.c_str(), hash));
        std::string want = gwtest::NtHash(password);
        EXPECT_EQ(Hex(hash, sizeof(hash)),
                  HexLower(reinterpret_cast<const unsigned char *>(want.data()), want.size()))
            << password;
    }
}

TEST(NtlmCrypto, LeavesTheApplicationsDefaultContextAlone) {
    unsigned char hash[NTLM_HASH_SIZE];
    ASSERT_TRUE(compute_nt_hash("x", hash));
    // MD4 lives in the legacy provider, loaded only into our own context.
    EVP_MD *md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    EXPECT_EQ(md4, nullptr);
    EVP_MD_free(md4);
    EVP_CIPHER *des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EXPECT_EQ(des, nullptr);
    EVP_CIPHER_free(des);
}

TEST(NtlmMessages, NegotiateHeaderIsTheFixedMessage) {
    std::string m = MessageOf(kNtlmNegotiateHeader);
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(GetU32(m, 8), 1u);
    EXPECT_EQ(GetU32(m, 12), 0xA0008207u);
    EXPECT_EQ(m.substr(16), std::string(16, '\0'));  // empty domain and workstation
}

// A challenge header for the example's server challenge.
std::string ExampleChallengeHeader(const std::string &targetName) {
    return "NTLM " + Base64(ChallengeMessage(FromHex(kExampleChallenge), targetName));
}

TEST(NtlmMessages, AuthenticateMessageWithLongNamesHasEveryOffset) {
    // Domain and user name of 200 UTF-16LE bytes together.
    std::string domain(40, 'D');
    std::string user = "u" + std::string(58, 'n') + "\xe9";  // 60 characters, one above 0x7f
    QXUtilMemPool pool;
    char *value = create_ntlm_credentials(ExampleChallengeHeader(Wide("TARGET")).c_str(),
                                          user.c_str(), kExamplePassword, domain.c_str(), &pool);
    ASSERT_NE(value, nullptr);
    std::string m = MessageOf(value);
    ASSERT_EQ(m.size(), 328u);
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(GetU32(m, 8), 3u);
    struct Field {
        size_t at;
        uint32_t length;
        uint32_t offset;
    } fields[] = {
        {12, 24, 280},   // LM response
        {20, 24, 304},   // NT response
        {28, 80, 64},    // domain
        {36, 120, 144},  // user name
        {44, 16, 264},   // workstation
        {52, 0, 328},    // session key
    };
    for (const Field &f : fields) {
        EXPECT_EQ(GetU16(m, f.at), f.length) << f.at;
        EXPECT_EQ(GetU16(m, f.at + 2), f.length) << f.at;
        EXPECT_EQ(GetU32(m, f.at + 4), f.offset) << f.at;
    }
    EXPECT_EQ(GetU32(m, 60), 0xA0808205u);
    EXPECT_EQ(m.substr(64, 80), Wide(domain));
    EXPECT_EQ(m.substr(144, 120), Wide(user));  // byte by byte, not converted
    EXPECT_EQ(m.substr(264, 16), Wide("ZORVATEL"));
    EXPECT_EQ(m.substr(280, 24), FromHex(kExampleResponse));
    EXPECT_EQ(m.substr(304, 24), FromHex(kExampleResponse));
}

TEST(NtlmMessages, WithoutADomainTheTargetNameIsUsedAsItStands) {
    // Odd bytes on purpose: the target name is copied, not re-encoded.
    std::string target = std::string("W\0E\0X\xff", 6) + "L";
    for (const char *domain : {static_cast<const char *>(nullptr), ""}) {
        QXUtilMemPool pool;
        char *value = create_ntlm_credentials(ExampleChallengeHeader(target).c_str(), "bob", "pw",
                                              domain, &pool);
        ASSERT_NE(value, nullptr);
        gwtest::AuthenticateFields f = gwtest::ReadAuthenticate(MessageOf(value));
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.domain, target);
        EXPECT_EQ(f.user, Wide("bob"));
        EXPECT_EQ(f.nt, ExpectedResponse("pw", FromHex(kExampleChallenge)));
    }
    // An empty target name and no domain: an empty domain field.
    QXUtilMemPool pool;
    char *value =
        create_ntlm_credentials(ExampleChallengeHeader("").c_str(), "bob", "pw", nullptr, &pool);
    ASSERT_NE(value, nullptr);
    std::string m = MessageOf(value);
    EXPECT_EQ(m.size(), 128u + 6u);
    EXPECT_EQ(GetU16(m, 28), 0u);
}

// Runs the reader on an exactly sized heap copy, so that a read past the
// end is caught by AddressSanitizer.
bool ReadsChallenge(const std::string &message) {
    std::unique_ptr<unsigned char[]> copy(new unsigned char[message.size() + 1]);
    memcpy(copy.get(), message.data(), message.size());
    NtlmChallenge c;
    return ntlm_read_challenge(copy.get(), message.size(), &c);
}

TEST(NtlmChallenge, TargetNameMustLieInsideTheMessage) {
    std::string good = ChallengeMessage("12345678", Wide("DOM"));  // 48 + 6 bytes
    NtlmChallenge c;
    ASSERT_TRUE(
        ntlm_read_challenge(reinterpret_cast<const unsigned char *>(good.data()), good.size(), &c));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.serverChallenge), 8), "12345678");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.targetName), c.targetNameLength),
              Wide("DOM"));

    struct Case {
        const char *what;
        uint32_t length;
        uint32_t offset;
        size_t cut;  // bytes cut off the end of the message
        bool accepted;
    } cases[] = {
        {"ends exactly at the end", 6, 48, 0, true},
        {"one byte beyond the end", 7, 48, 0, false},
        {"offset at the end, empty", 0, 54, 0, true},
        {"offset one past the end", 0, 55, 0, false},
        {"offset far outside (as squid sends it)", 9, 0xAAAAAAAE, 0, false},
        {"offset and length that wrap in 32 bits", 0xFFFF, 0xFFFFFFF0, 0, false},
        {"31 bytes", 0, 0, 54 - 31, false},
        {"32 bytes, empty target name", 0, 32, 54 - 32, true},
        {"empty message", 0, 0, 54, false},
    };
    for (const Case &k : cases) {
        std::string m = good;
        PutU16(m, 12, k.length);
        PutU32(m, 16, k.offset);
        m.resize(m.size() - k.cut);
        EXPECT_EQ(ReadsChallenge(m), k.accepted) << k.what;
    }
}

TEST(NtlmChallenge, MalformedChallengesGiveNoHeader) {
    std::string good = ChallengeMessage("12345678", Wide("DOM"));
    std::string outside = good;
    PutU32(outside, 16, 0xAAAAAAAE);
    // A challenge whose decoded room is just above 1024 bytes, and one just
    // within it.
    std::string big = ChallengeMessage("12345678", std::string(1026 - 48, 'x'));
    std::string fits = ChallengeMessage("12345678", std::string(1023 - 48, 'x'));
    struct Case {
        const char *what;
        std::string value;
        bool accepted;
    } cases[] = {
        {"well formed", "NTLM " + Base64(good), true},
        {"within 1024 bytes", "NTLM " + Base64(fits), true},
        {"too short", "NTLM " + Base64(good.substr(0, 31)), false},
        {"target name outside", "NTLM " + Base64(outside), false},
        {"bad base64 character", "NTLM " + Base64(good).replace(8, 1, "*"), false},
        {"base64 cut short", "NTLM " + Base64(good).substr(1), false},
        {"over 1024 bytes", "NTLM " + Base64(big), false},
        {"no message", "NTLM ", false},
        {"scheme only", "NTLM", false},
        {"empty", "", false},
    };
    for (const Case &k : cases) {
        QXUtilMemPool pool;
        char *value = create_ntlm_credentials(k.value.c_str(), "alice", "pw", "CORP", &pool);
        EXPECT_EQ(value != nullptr, k.accepted) << k.what;
    }
}

TEST(BasicCredentials, UserColonPasswordInBase64) {
    struct Case {
        const char *user;
        const char *password;
        const char *want;
    } cases[] = {
        {"alice", "secret", "Basic YWxpY2U6c2VjcmV0"},
        {"a", "", "Basic YTo="},
        {"", "", "Basic Og=="},
        {"ab", "c", "Basic YWI6Yw=="},
        {"CORP\\alice", "p:w", "Basic Q09SUFxhbGljZTpwOnc="},
    };
    for (const Case &k : cases) {
        QXUtilMemPool pool;
        char *value = create_basic_credentials(k.user, k.password, &pool);
        ASSERT_NE(value, nullptr) << k.user;
        EXPECT_STREQ(value, k.want);
    }
    // Long credentials use the pool's larger blocks.
    std::string user(3000, 'u');
    QXUtilMemPool pool;
    char *value = create_basic_credentials(user.c_str(), "pw", &pool);
    ASSERT_NE(value, nullptr);
    std::string decoded;
    ASSERT_TRUE(Unbase64(std::string(value).substr(6), &decoded));
    EXPECT_EQ(decoded, user + ":pw");
    QXUtilMemPool other;
    EXPECT_EQ(create_basic_credentials(nullptr, "pw", &other), nullptr);
}

}  // namespace
