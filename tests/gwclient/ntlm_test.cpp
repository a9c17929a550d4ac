// NTLM and Basic proxy credentials without a network: the published NTLM
// version 1 and version 2 examples, UTF-16LE of non-ASCII texts, the
// negotiate header, the authenticate message and its offsets, the domain
// taken from the challenge, the bounded challenge reader against malformed
// challenges, and the Basic value.
#include "gwclient/ntlm.h"

#include "common/home.h"
#include "common/log_capture.h"
#include "common/nginx_gateway.h"
#include "common/process.h"
#include "gwclient/ntlm_proxy.h"
#include "gwclient/proxy_auth.h"
#include "support/str.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

TEST(NtlmCrypto, HashesTheUtf16OfThePassword) {
    // Long passwords, and characters of two, three and four UTF-8 bytes
    // (the last one a surrogate pair in UTF-16), against MD4 of iconv's
    // UTF-16LE.
    for (std::string password :
         {std::string(""), std::string(100, 'x'), std::string("p\xc3\xa4ss"),
          std::string("\xe2\x82\xac-Z\xc3\xb6rvat\xc3\xa9l"), std::string("a\xf0\x9f\x98\x80")}) {
        unsigned char hash[NTLM_HASH_SIZE];
        ASSERT_TRUE(compute_nt_hash(password.c_str(), hash)) << password;
        std::string want = gwtest::NtHash(password);
        ASSERT_EQ(want.size(), 16u);
        EXPECT_EQ(Hex(hash, sizeof(hash)),
                  HexLower(reinterpret_cast<const unsigned char *>(want.data()), want.size()))
            << password;
    }
    // Text that is not UTF-8 gives no hash (no guessed encoding).
    for (const char *bad : {"p\xe4ss", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        unsigned char hash[NTLM_HASH_SIZE];
        EXPECT_FALSE(compute_nt_hash(bad, hash))
            << Hex(reinterpret_cast<const unsigned char *>(bad), strlen(bad));
    }
}

TEST(NtlmCrypto, Utf16leUpperCasesUnicode) {
    struct Case {
        const char *text;
        bool upper;
        std::string want;  // UTF-8, converted by iconv
    } cases[] = {
        {"alice", true, "ALICE"},
        {"j\xc3\xbcrgen", true, "J\xc3\x9cRGEN"},
        {"\xce\xb1\xce\xb2", true, "\xce\x91\xce\x92"},  // Greek
        {"j\xc3\xbcrgen", false, "j\xc3\xbcrgen"},
    };
    for (const Case &c : cases) {
        unsigned char out[64];
        long n = ntlm_utf16le(c.text, c.upper, out, sizeof(out));
        ASSERT_GE(n, 0) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)),
                  gwtest::Utf16le(c.want))
            << c.text;
    }
    unsigned char small[4];
    EXPECT_EQ(ntlm_utf16le("abc", false, small, sizeof(small)), -1);  // does not fit
}

// The published NTLMv2 example: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa..aa,
// time 0, target information naming the domain "Domain" and the server
// "Server".
TEST(NtlmCrypto, PublishedVersion2Example) {
    unsigned char hash[NTLM_HASH_SIZE];
    ASSERT_TRUE(compute_nt_hash("Password", hash));
    std::string user = gwtest::Utf16le("USER");
    std::string domain = gwtest::Utf16le("Domain");
    unsigned char ntowf[NTLM_HASH_SIZE];
    ASSERT_TRUE(compute_ntowfv2(hash, reinterpret_cast<const unsigned char *>(user.data()),
                                user.size(), reinterpret_cast<const unsigned char *>(domain.data()),
                                domain.size(), ntowf));
    EXPECT_EQ(Hex(ntowf, sizeof(ntowf)), "0c868a403bfd7a93a3001ef22ef02e3f");

    std::string info = FromHex(
        "02000c0044006f006d00610069006e0001000c00530065007200760065007200"
        "00000000");
    ASSERT_EQ(info.size(), 36u);
    std::string server = FromHex(kExampleChallenge);
    std::string client(8, '\xaa');
    unsigned char time[NTLM_TIMESTAMP_SIZE] = {0};
    unsigned char nt[128];
    size_t ntLength = 0;
    unsigned char lm[NTLM_RESPONSE_SIZE];
    ASSERT_TRUE(ntlm_v2_response(ntowf, reinterpret_cast<const unsigned char *>(server.data()),
                                 reinterpret_cast<const unsigned char *>(client.data()), time,
                                 reinterpret_cast<const unsigned char *>(info.data()), info.size(),
                                 nt, sizeof(nt), &ntLength, lm));
    EXPECT_EQ(Hex(lm, sizeof(lm)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    ASSERT_EQ(ntLength, 48u + 36u);
    EXPECT_EQ(Hex(nt, 16), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(Hex(nt + 16, ntLength - 16),
              "0101000000000000"
              "0000000000000000"
              "aaaaaaaaaaaaaaaa"
              "00000000" +
                  Hex(reinterpret_cast<const unsigned char *>(info.data()), info.size()) +
                  "00000000");
    // Too little room: refused, not overrun.
    EXPECT_FALSE(ntlm_v2_response(ntowf, reinterpret_cast<const unsigned char *>(server.data()),
                                  reinterpret_cast<const unsigned char *>(client.data()), time,
                                  reinterpret_cast<const unsigned char *>(info.data()), info.size(),
                                  nt, 83, &ntLength, lm));
}

TEST(NtlmMessages, ChallengeWithTargetInformationGetsAVersion2Answer) {
    std::string stamp = FromHex("0090d336b734c301");
    struct Case {
        const char *what;
        std::string info;
        bool lmZero;  // the server's time in the challenge: no LM response
    } cases[] = {
        {"with the server's time",
         gwtest::AvPair(2, gwtest::Utf16le("WEXLDOM")) + gwtest::AvPair(7, stamp) +
             gwtest::AvPair(0, ""),
         true},
        {"without a time", gwtest::AvPair(2, gwtest::Utf16le("WEXLDOM")) + gwtest::AvPair(0, ""),
         false},
    };
    const std::string password =
        "Z\xc3\xb6rv\xc3\xa4tel-\xe2\x82\xac"
        "1";                                   // Zörvätel-€1
    const std::string user = "j\xc3\xbcrgen";  // jürgen
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string server = "\x11\x22\x33\x44\x55\x66\x77\x88";
        std::string header =
            "NTLM " + Base64(ChallengeMessage(server, gwtest::Utf16le("WEXLDOM"), c.info));
        QXUtilMemPool pool;
        char *value =
            create_ntlm_credentials(header.c_str(), user.c_str(), password.c_str(), nullptr, &pool);
        ASSERT_NE(value, nullptr);
        gwtest::AuthenticateFields f = gwtest::ReadAuthenticate(MessageOf(value));
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.user, gwtest::Utf16le(user));
        EXPECT_EQ(f.domain, gwtest::Utf16le("WEXLDOM"));
        ASSERT_EQ(f.nt.size(), 48u + c.info.size());
        EXPECT_TRUE(gwtest::Version2Matches(f.nt, password, "J\xc3\x9cRGEN", f.domain, server));
        EXPECT_FALSE(
            gwtest::Version2Matches(f.nt, "Zorvatel-1", "J\xc3\x9cRGEN", f.domain, server));
        EXPECT_EQ(f.nt.substr(44, c.info.size()), c.info);
        std::string time = f.nt.substr(24, 8);
        if (c.lmZero) {
            EXPECT_EQ(f.lm, std::string(24, '\0'));
            EXPECT_EQ(time, stamp);  // the server's time is echoed
        } else {
            std::string clientChallenge = f.nt.substr(32, 8);
            std::string key = gwtest::HmacMd5(gwtest::NtHash(password),
                                              gwtest::Utf16le("J\xc3\x9cRGEN") + f.domain);
            EXPECT_EQ(f.lm, gwtest::HmacMd5(key, server + clientChallenge) + clientChallenge);
            EXPECT_NE(time, std::string(8, '\0'));  // now, as a FILETIME
        }
    }
}

// Without OpenSSL's legacy provider there is no MD4: the cause is logged
// once, however often NTLM is tried. The check runs in a fresh process of
// this program (the provider is looked for once per process) with a module
// directory that has no provider in it.
TEST(NtlmCrypto, MissingLegacyProviderIsLoggedOnce) {
    const char kMarker[] = "WEXL_TEST_NO_LEGACY_PROVIDER";
    const char kCause[] = "NTLM proxy authentication is unavailable: OpenSSL's legacy provider";
    if (getenv(kMarker)) {
        wexltest::LogCapture log;
        unsigned char hash[NTLM_HASH_SIZE];
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(compute_nt_hash("Password", hash));
        QXUtilMemPool pool;
        std::string header =
            "NTLM " + Base64(ChallengeMessage(FromHex(kExampleChallenge), Wide("T")));
        EXPECT_EQ(create_ntlm_credentials(header.c_str(), "u", "p", nullptr, &pool), nullptr);
        std::string text = log.text();
        size_t first = text.find(kCause);
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(kCause, first + 1), std::string::npos) << text;
        return;
    }
    std::string empty = wexltest::MakeTempDir("no-modules");
    ASSERT_FALSE(empty.empty());
    wexltest::ProcessOptions o;
    o.argv = {"/proc/self/exe", "--gtest_filter=NtlmCrypto.MissingLegacyProviderIsLoggedOnce"};
    o.env = {std::string(kMarker) + "=1", "OPENSSL_MODULES=" + empty};
    wexltest::ProcessResult r = wexltest::RunProcess(o);
    rmdir(empty.c_str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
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
    std::string user = "u" + std::string(58, 'n') + "\xc3\xa9";  // 60 characters, one above 0x7f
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
    EXPECT_EQ(m.substr(144, 120), gwtest::Utf16le(user));  // UTF-16LE of the UTF-8 text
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
