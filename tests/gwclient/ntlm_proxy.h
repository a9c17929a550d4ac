// A small scripted NTLM proxy on loopback, for what squid will not do on a
// box without a Windows domain: it answers CONNECT without credentials with
// 407 and the challenges it is told to offer, answers the NTLM negotiate
// message with a well-formed challenge (or one it is told to send; with
// target information when asked), checks the authenticate message against
// its own computation of the version 1 or version 2 response (low-level
// MD4 and DES, HMAC-MD5 of libcrypto and iconv's UTF-16LE, not the code
// under test),
// and then relays the tunnel to the nginx test gateway. It can keep its
// connections open or close them after every 407.
#ifndef WEXL_TESTS_GWCLIENT_NTLM_PROXY_H
#define WEXL_TESTS_GWCLIENT_NTLM_PROXY_H

#include "gwclient/tls_peers.h"

#include <iconv.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <openssl/rand.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace gwtest {

inline std::string Base64(const std::string &bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    return n < 0 ? std::string() : std::string(reinterpret_cast<char *>(out.data()), n);
}

// Decodes padded base64; false when the text is not base64.
inline bool Unbase64(const std::string &text, std::string *out) {
    if (text.size() % 4 != 0) return false;
    std::vector<unsigned char> buf(text.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t pad = 0;
    if (!text.empty() && text[text.size() - 1] == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out->assign(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n) - pad);
    return true;
}

inline void PutU16(std::string &s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void PutU32(std::string &s, size_t at, uint32_t v) {
    PutU16(s, at, v & 0xFFFF);
    PutU16(s, at + 2, v >> 16);
}
inline uint32_t GetU16(const std::string &s, size_t at) {
    if (at + 2 > s.size()) return 0xFFFFFFFF;
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}
inline uint32_t GetU32(const std::string &s, size_t at) {
    if (at + 4 > s.size()) return 0xFFFFFFFF;
    return GetU16(s, at) | (GetU16(s, at + 2) << 16);
}

// Bytes of a text with a zero high byte each.
inline std::string Wide(const std::string &text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// UTF-16LE of a UTF-8 text, by the C library's iconv; "" when it fails.
inline std::string Utf16le(const std::string &utf8) {
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    if (cd == (iconv_t)-1) return "";
    std::string in = utf8;
    std::string out(4 * in.size() + 4, '\0');
    char *src = &in[0];
    size_t srcLeft = in.size();
    char *dst = &out[0];
    size_t dstLeft = out.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == (size_t)-1) return "";
    out.resize(out.size() - dstLeft);
    return out;
}

// A challenge message: 48-byte head, the target name right behind it, and
// the target information (AV pairs) behind that when there is any.
inline std::string ChallengeMessage(const std::string &serverChallenge,
                                    const std::string &targetName,
                                    const std::string &targetInfo = "") {
    std::string m(48, '\0');
    memcpy(&m[0], "NTLMSSP", 8);
    PutU32(m, 8, 2);
    PutU16(m, 12, static_cast<uint32_t>(targetName.size()));
    PutU16(m, 14, static_cast<uint32_t>(targetName.size()));
    PutU32(m, 16, 48);
    PutU32(m, 20, targetInfo.empty() ? 0x00028205 : 0x00828205);
    m.replace(24, 8, serverChallenge.substr(0, 8));
    if (!targetInfo.empty()) {
        PutU16(m, 40, static_cast<uint32_t>(targetInfo.size()));
        PutU16(m, 42, static_cast<uint32_t>(targetInfo.size()));
        PutU32(m, 44, static_cast<uint32_t>(48 + targetName.size()));
    }
    return m + targetName + targetInfo;
}

// One AV pair of target information.
inline std::string AvPair(uint16_t id, const std::string &value) {
    std::string p(4, '\0');
    PutU16(p, 0, id);
    PutU16(p, 2, static_cast<uint32_t>(value.size()));
    return p + value;
}

// The low-level MD4 and DES calls are deprecated, and chosen on purpose:
// they give a computation independent of the code under test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// MD4 of the password in UTF-16LE.
inline std::string NtHash(const std::string &password) {
    std::string wide = Utf16le(password);
    unsigned char hash[16];
    MD4(reinterpret_cast<const unsigned char *>(wide.data()), wide.size(), hash);
    return std::string(reinterpret_cast<char *>(hash), sizeof(hash));
}

// The version 1 response as the proxy computes it: MD4 of the password in
// UTF-16LE, padded to 21 bytes, three DES keys with odd parity bit by bit.
inline std::string ExpectedResponse(const std::string &password, const std::string &challenge) {
    std::string wide = Utf16le(password);
    unsigned char hash[21] = {0};
    MD4(reinterpret_cast<const unsigned char *>(wide.data()), wide.size(), hash);
    std::string out;
    for (int k = 0; k < 3; ++k) {
        DES_cblock key;
        for (int j = 0; j < 8; ++j) {
            unsigned char byte = 0;
            for (int b = 0; b < 7; ++b) {
                int bit = 56 * k + 7 * j + b;  // bit index into the 168-bit string
                int from = hash[bit / 8] >> (7 - bit % 8) & 1;
                byte = static_cast<unsigned char>(byte | from << (7 - b));
            }
            key[j] = byte;
        }
        DES_set_odd_parity(&key);
        DES_key_schedule schedule;
        DES_set_key_unchecked(&key, &schedule);
        DES_cblock in, res;
        memcpy(in, challenge.data(), 8);
        DES_ecb_encrypt(&in, &res, &schedule, DES_ENCRYPT);
        out.append(reinterpret_cast<char *>(res), 8);
    }
    return out;
}

#pragma GCC diagnostic pop

inline std::string HmacMd5(const std::string &key, const std::string &data) {
    unsigned char out[16];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char *>(out), len);
}

// Whether a version 2 NT response (proof, then the blob) is right for the
// password, the upper-cased user name (UTF-8, given by the test) and the
// domain bytes as sent: the proof is the HMAC of the server challenge and
// the blob under HMAC(NT hash, UTF-16LE(USER) + domain).
inline bool Version2Matches(const std::string &nt, const std::string &password,
                            const std::string &userUpper, const std::string &domain,
                            const std::string &serverChallenge) {
    if (nt.size() < 16 + 28 + 4) return false;
    std::string key = HmacMd5(NtHash(password), Utf16le(userUpper) + domain);
    return HmacMd5(key, serverChallenge + nt.substr(16)) == nt.substr(0, 16);
}

// The fields of an authenticate message, read with bounds checks.
struct AuthenticateFields {
    bool ok = false;
    std::string domain, user, workstation, lm, nt;
};

inline AuthenticateFields ReadAuthenticate(const std::string &m) {
    AuthenticateFields f;
    if (m.size() < 64 || m.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || GetU32(m, 8) != 3)
        return f;
    auto field = [&m](size_t at, std::string *out) {
        uint32_t len = GetU16(m, at), off = GetU32(m, at + 4);
        if (static_cast<uint64_t>(off) + len > m.size()) return false;
        *out = m.substr(off, len);
        return true;
    };
    f.ok = field(12, &f.lm) && field(20, &f.nt) && field(28, &f.domain) && field(36, &f.user) &&
           field(44, &f.workstation);
    return f;
}

// One CONNECT request the proxy saw.
struct ProxyConnect {
    int connection = 0;         // number (from 0) of the TCP connection it came on
    std::string authorization;  // its Proxy-Authorization value, "" when none
};

class NtlmProxy {
public:
    struct Options {
        std::string password = "Zorvatel-1";         // the one password it accepts
        std::string user = "alice";                  // the user name it accepts
        std::vector<std::string> offers = {"NTLM"};  // challenges of the first 407
        bool closeAfter407 = false;
        std::string challengeValue;  // when set, sent instead of a well-formed challenge
        std::string targetName = Wide("WEXLDOM");
        // With target information the client must answer with version 2.
        std::string targetInfo;
        std::string userUpper = "ALICE";  // the user name upper-cased, for version 2
    };

    explicit NtlmProxy(Options options)
        : m_options(std::move(options)),
          m_server(PeerOptions(nullptr), [this](wexltest::PeerConn &c) { serve(c); }) {}

    int port() const { return m_server.port(); }
    void finish() { m_server.finish(); }
    // After finish():
    const std::vector<ProxyConnect> &connects() const { return m_connects; }
    const std::string &lastAuthenticate() const { return m_authenticate; }  // decoded
    const AuthenticateFields &lastFields() const { return m_fields; }
    bool responseMatched() const { return m_matched; }
    int tunnels() const { return m_tunnels; }
    const std::string &serverChallenge() const { return m_serverChallenge; }

private:
    bool answer407(wexltest::PeerConn &c, const std::vector<std::string> &challenges) {
        std::string body = "<html>proxy authentication required</html>";
        std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n";
        for (const std::string &v : challenges) head += "Proxy-Authenticate: " + v + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (m_options.closeAfter407) head += "Proxy-Connection: close\r\n";
        c.write(head + "\r\n" + body);
        return !m_options.closeAfter407;
    }

    static std::string Header(const std::string &head, const std::string &name) {
        std::string lower = head;
        for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        std::string key = "\r\n" + name + ":";
        for (char &ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t at = lower.find(key);
        if (at == std::string::npos) return "";
        size_t start = head.find_first_not_of(' ', at + key.size());
        size_t end = head.find("\r\n", start);
        return head.substr(start, end - start);
    }

    void serve(wexltest::PeerConn &c) {
        for (;;) {
            std::string head = c.readHead();
            const std::string prefix = "CONNECT 127.0.0.1:";
            if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0 ||
                head.compare(0, prefix.size(), prefix) != 0)
                return;
            ProxyConnect record;
            record.connection = c.index();
            record.authorization = Header(head, "Proxy-Authorization");
            m_connects.push_back(record);
            const std::string &auth = record.authorization;
            std::string message;
            if (auth.compare(0, 5, "NTLM ") != 0 || !Unbase64(auth.substr(5), &message) ||
                message.size() < 12) {
                if (!answer407(c, m_options.offers)) return;
                continue;
            }
            uint32_t type = GetU32(message, 8);
            if (type == 1) {
                // A fresh challenge per negotiate.
                m_serverChallenge.assign(8, '\0');
                RAND_bytes(reinterpret_cast<unsigned char *>(&m_serverChallenge[0]), 8);
                std::string value =
                    !m_options.challengeValue.empty()
                        ? m_options.challengeValue
                        : "NTLM " + Base64(ChallengeMessage(m_serverChallenge, m_options.targetName,
                                                            m_options.targetInfo));
                if (!answer407(c, {value})) return;
                continue;
            }
            m_authenticate = message;
            m_fields = ReadAuthenticate(message);
            if (m_options.targetInfo.empty()) {
                std::string want = ExpectedResponse(m_options.password, m_serverChallenge);
                m_matched = m_fields.ok && m_fields.user == Utf16le(m_options.user) &&
                            m_fields.nt == want && m_fields.lm == want;
            } else {
                // The blob must carry the target information as sent.
                m_matched = m_fields.ok && m_fields.user == Utf16le(m_options.user) &&
                            m_fields.nt.size() == 48 + m_options.targetInfo.size() &&
                            m_fields.nt.compare(44, m_options.targetInfo.size(),
                                                m_options.targetInfo) == 0 &&
                            Version2Matches(m_fields.nt, m_options.password, m_options.userUpper,
                                            m_fields.domain, m_serverChallenge);
            }
            if (!m_matched) {
                if (!answer407(c, m_options.offers)) return;
                continue;
            }
            ++m_tunnels;
            c.write("HTTP/1.1 200 Connection established\r\n\r\n");
            c.relayTo(atoi(head.c_str() + prefix.size()));
            return;
        }
    }

    Options m_options;
    std::vector<ProxyConnect> m_connects;
    std::string m_serverChallenge;
    std::string m_authenticate;
    AuthenticateFields m_fields;
    bool m_matched = false;
    int m_tunnels = 0;
    wexltest::ScriptedPeer m_server;  // last: it serves as soon as it is made
};

}  // namespace gwtest

#endif  // WEXL_TESTS_GWCLIENT_NTLM_PROXY_H
