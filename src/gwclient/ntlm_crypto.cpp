// The digests of NTLM responses: MD4 and DES (version 1) from OpenSSL 3's
// legacy provider, loaded into a library context of our own so that the
// application's default context (and what TLS may use) stays as it was;
// HMAC-MD5 (version 2) from the default provider.
#include "gwclient/ntlm.h"

#include "support/log.h"
#include "trust/openssl_handles.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <string.h>

#include <memory>

namespace {

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The library context with the legacy provider and the two algorithms
// fetched from it once. Made on first use (thread-safe static), released
// at exit; either algorithm may be null when the provider is missing.
class LegacyCrypto {
public:
    LegacyCrypto() {
        m_ctx = OSSL_LIB_CTX_new();
        if (!m_ctx) return;
        m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
        if (m_legacy) {
            m_md4 = EVP_MD_fetch(m_ctx, "MD4", nullptr);
            m_des = EVP_CIPHER_fetch(m_ctx, "DES-ECB", nullptr);
        }
        // Made once per process, so this is said once: every later NTLM
        // failure has this cause.
        if (!m_md4 || !m_des)
            QXLOG("http_connection", QXLOG_ERROR,
                  "NTLM proxy authentication is unavailable: OpenSSL's legacy provider (MD4, "
                  "DES) could not be loaded%s",
                  m_legacy ? "" : " (is the ossl-modules/legacy.so of libssl3 installed?)");
    }
    ~LegacyCrypto() {
        EVP_MD_free(m_md4);
        EVP_CIPHER_free(m_des);
        if (m_legacy) OSSL_PROVIDER_unload(m_legacy);
        OSSL_LIB_CTX_free(m_ctx);
    }
    LegacyCrypto(const LegacyCrypto &) = delete;
    LegacyCrypto &operator=(const LegacyCrypto &) = delete;

    const EVP_MD *md4() const { return m_md4; }
    const EVP_CIPHER *des() const { return m_des; }

private:
    OSSL_LIB_CTX *m_ctx = nullptr;
    OSSL_PROVIDER *m_legacy = nullptr;
    EVP_MD *m_md4 = nullptr;
    EVP_CIPHER *m_des = nullptr;
};

const LegacyCrypto &legacy() {
    static LegacyCrypto instance;
    return instance;
}

// Spreads 56 key bits, seven per byte, over the high bits of eight bytes;
// the lowest bit of each byte (parity, ignored by DES) is 0.
void spread_des_key(const unsigned char in7[7], unsigned char out8[8]) {
    out8[0] = in7[0];
    out8[1] = static_cast<unsigned char>((in7[0] << 7) | (in7[1] >> 1));
    out8[2] = static_cast<unsigned char>((in7[1] << 6) | (in7[2] >> 2));
    out8[3] = static_cast<unsigned char>((in7[2] << 5) | (in7[3] >> 3));
    out8[4] = static_cast<unsigned char>((in7[3] << 4) | (in7[4] >> 4));
    out8[5] = static_cast<unsigned char>((in7[4] << 3) | (in7[5] >> 5));
    out8[6] = static_cast<unsigned char>((in7[5] << 2) | (in7[6] >> 6));
    out8[7] = static_cast<unsigned char>(in7[6] << 1);
    for (int i = 0; i < 8; ++i) out8[i] &= 0xFE;
}

bool des_encrypt_block(const EVP_CIPHER *des, const unsigned char key[8], const unsigned char in[8],
                       unsigned char out[8]) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), des, key, nullptr, nullptr) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0;
    int tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), out, &n, in, 8) != 1 || n != 8) return false;
    unsigned char rest[8];
    return EVP_EncryptFinal_ex(ctx.get(), rest, &tail) == 1 && tail == 0;
}

}  // namespace

bool compute_nt_hash(const char *password, unsigned char out16[NTLM_HASH_SIZE]) {
    memset(out16, 0, NTLM_HASH_SIZE);
    const EVP_MD *md4 = legacy().md4();
    if (!md4 || !password) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md4, nullptr) != 1) return false;
    // The password in UTF-16LE, wiped after use.
    size_t room = 2 * strlen(password) + 2;
    std::unique_ptr<unsigned char[]> wide(new unsigned char[room]);
    long n = ntlm_utf16le(password, false, wide.get(), room);
    bool ok = n >= 0 && EVP_DigestUpdate(ctx.get(), wide.get(), static_cast<size_t>(n)) == 1;
    OPENSSL_cleanse(wide.get(), room);
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), out16, &len) != 1 || len != NTLM_HASH_SIZE) {
        memset(out16, 0, NTLM_HASH_SIZE);
        return false;
    }
    return true;
}

bool ntlm_v1_response(const unsigned char ntHash[NTLM_HASH_SIZE],
                      const unsigned char serverChallenge[NTLM_SERVER_CHALLENGE_SIZE],
                      unsigned char out24[NTLM_RESPONSE_SIZE]) {
    memset(out24, 0, NTLM_RESPONSE_SIZE);
    const EVP_CIPHER *des = legacy().des();
    if (!des) return false;
    unsigned char padded[21] = {0};
    memcpy(padded, ntHash, NTLM_HASH_SIZE);
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        unsigned char key[8];
        spread_des_key(padded + 7 * i, key);
        ok = des_encrypt_block(des, key, serverChallenge, out24 + 8 * i);
        OPENSSL_cleanse(key, sizeof(key));
    }
    OPENSSL_cleanse(padded, sizeof(padded));
    if (!ok) memset(out24, 0, NTLM_RESPONSE_SIZE);
    return ok;
}

bool compute_ntowfv2(const unsigned char ntHash[NTLM_HASH_SIZE], const unsigned char *userUpper,
                     size_t userBytes, const unsigned char *domain, size_t domainBytes,
                     unsigned char out16[NTLM_HASH_SIZE]) {
    memset(out16, 0, NTLM_HASH_SIZE);
    if (!ntHash || (userBytes && !userUpper) || (domainBytes && !domain)) return false;
    size_t total = userBytes + domainBytes;
    std::unique_ptr<unsigned char[]> text(new unsigned char[total + 1]);
    if (userBytes) memcpy(text.get(), userUpper, userBytes);
    if (domainBytes) memcpy(text.get() + userBytes, domain, domainBytes);
    unsigned int len = 0;
    bool ok = HMAC(EVP_md5(), ntHash, NTLM_HASH_SIZE, text.get(), total, out16, &len) &&
              len == NTLM_HASH_SIZE;
    if (!ok) memset(out16, 0, NTLM_HASH_SIZE);
    return ok;
}

bool ntlm_v2_response(const unsigned char ntowfv2[NTLM_HASH_SIZE],
                      const unsigned char serverChallenge[NTLM_SERVER_CHALLENGE_SIZE],
                      const unsigned char clientChallenge[NTLM_CLIENT_CHALLENGE_SIZE],
                      const unsigned char timestamp[NTLM_TIMESTAMP_SIZE],
                      const unsigned char *targetInfo, size_t targetInfoLength,
                      unsigned char *ntOut, size_t ntOutSize, size_t *ntLength,
                      unsigned char lmOut[NTLM_RESPONSE_SIZE]) {
    if (ntLength) *ntLength = 0;
    if (!ntowfv2 || !serverChallenge || !clientChallenge || !timestamp || !ntOut || !ntLength ||
        !lmOut || (targetInfoLength && !targetInfo))
        return false;
    size_t total = NTLM_V2_FIXED_SIZE + targetInfoLength;
    if (ntOutSize < total) return false;
    // The blob behind the 16-byte proof: version 1 1, six zero bytes, the
    // time, the client challenge, four zero bytes, the target information
    // and four closing zero bytes. The server challenge goes in front of it
    // for the proof, so it is built right after room for that challenge.
    unsigned char *blob = ntOut + NTLM_HASH_SIZE;
    size_t blobLength = total - NTLM_HASH_SIZE;
    memset(blob, 0, blobLength);
    blob[0] = 1;
    blob[1] = 1;
    memcpy(blob + 8, timestamp, NTLM_TIMESTAMP_SIZE);
    memcpy(blob + 16, clientChallenge, NTLM_CLIENT_CHALLENGE_SIZE);
    if (targetInfoLength) memcpy(blob + 28, targetInfo, targetInfoLength);

    std::unique_ptr<unsigned char[]> proofInput(
        new unsigned char[NTLM_SERVER_CHALLENGE_SIZE + blobLength]);
    memcpy(proofInput.get(), serverChallenge, NTLM_SERVER_CHALLENGE_SIZE);
    memcpy(proofInput.get() + NTLM_SERVER_CHALLENGE_SIZE, blob, blobLength);
    unsigned int len = 0;
    bool ok = HMAC(EVP_md5(), ntowfv2, NTLM_HASH_SIZE, proofInput.get(),
                   NTLM_SERVER_CHALLENGE_SIZE + blobLength, ntOut, &len) &&
              len == NTLM_HASH_SIZE;

    unsigned char both[NTLM_SERVER_CHALLENGE_SIZE + NTLM_CLIENT_CHALLENGE_SIZE];
    memcpy(both, serverChallenge, NTLM_SERVER_CHALLENGE_SIZE);
    memcpy(both + NTLM_SERVER_CHALLENGE_SIZE, clientChallenge, NTLM_CLIENT_CHALLENGE_SIZE);
    ok = ok && HMAC(EVP_md5(), ntowfv2, NTLM_HASH_SIZE, both, sizeof(both), lmOut, &len) &&
         len == NTLM_HASH_SIZE;
    if (ok) memcpy(lmOut + NTLM_HASH_SIZE, clientChallenge, NTLM_CLIENT_CHALLENGE_SIZE);
    if (!ok) {
        memset(ntOut, 0, total);
        memset(lmOut, 0, NTLM_RESPONSE_SIZE);
        return false;
    }
    *ntLength = total;
    return true;
}
