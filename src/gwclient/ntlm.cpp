// NTLM messages: the proxy's challenge read through a bounded cursor, and
// the authenticate message built from it.
#include "gwclient/ntlm.h"

#include "support/str.h"

#include <openssl/crypto.h>

#include <string.h>

const char kNtlmNegotiateHeader[] = "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

namespace {

const char kWorkstation[] = "ZORVATEL";
enum { kWorkstationBytes = 2 * (sizeof(kWorkstation) - 1) };

// Cursor over untrusted bytes: every read checks what remains first and
// fails instead of going past the end.
class ByteCursor {
public:
    ByteCursor(const unsigned char *data, size_t size) : m_data(data), m_size(size) {}

    bool seek(size_t offset) {
        if (offset > m_size) return false;
        m_pos = offset;
        return true;
    }
    size_t remaining() const { return m_size - m_pos; }
    bool readU16(uint16_t *v) {
        if (remaining() < 2) return false;
        *v = static_cast<uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
        m_pos += 2;
        return true;
    }
    bool readU32(uint32_t *v) {
        if (remaining() < 4) return false;
        *v = static_cast<uint32_t>(m_data[m_pos]) |
             (static_cast<uint32_t>(m_data[m_pos + 1]) << 8) |
             (static_cast<uint32_t>(m_data[m_pos + 2]) << 16) |
             (static_cast<uint32_t>(m_data[m_pos + 3]) << 24);
        m_pos += 4;
        return true;
    }
    // Points *at at the next n bytes and moves past them.
    bool take(size_t n, const unsigned char **at) {
        if (remaining() < n) return false;
        *at = m_data + m_pos;
        m_pos += n;
        return true;
    }

private:
    const unsigned char *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Writer of the authenticate message into a buffer checked up front.
class ByteWriter {
public:
    explicit ByteWriter(unsigned char *out) : m_out(out) {}
    void u16(uint32_t v) {
        m_out[m_pos++] = static_cast<unsigned char>(v);
        m_out[m_pos++] = static_cast<unsigned char>(v >> 8);
    }
    void u32(uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void bytes(const void *p, size_t n) {
        if (n) memcpy(m_out + m_pos, p, n);
        m_pos += n;
    }
    // A text as UTF-16LE: each byte with a zero high byte.
    void wide(const char *text, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            m_out[m_pos++] = static_cast<unsigned char>(text[i]);
            m_out[m_pos++] = 0;
        }
    }
    // A security buffer: length, maximum length, offset.
    void field(size_t length, size_t offset) {
        u16(static_cast<uint32_t>(length));
        u16(static_cast<uint32_t>(length));
        u32(static_cast<uint32_t>(offset));
    }
    size_t position() const { return m_pos; }

private:
    unsigned char *m_out;
    size_t m_pos = 0;
};

}  // namespace

bool ntlm_read_challenge(const unsigned char *message, size_t length, NtlmChallenge *out) {
    if (!message || !out || length < NTLM_CHALLENGE_MIN_SIZE) return false;
    ByteCursor cursor(message, length);
    uint16_t targetLength = 0;
    uint32_t targetOffset = 0;
    const unsigned char *challenge = nullptr;
    if (!cursor.seek(12) || !cursor.readU16(&targetLength) || !cursor.seek(16) ||
        !cursor.readU32(&targetOffset) || !cursor.seek(24) ||
        !cursor.take(NTLM_SERVER_CHALLENGE_SIZE, &challenge))
        return false;
    // The target name must lie inside the message; 64-bit sums cannot wrap.
    if (static_cast<uint64_t>(targetOffset) + targetLength > length) return false;
    const unsigned char *target = nullptr;
    if (!cursor.seek(targetOffset) || !cursor.take(targetLength, &target)) return false;
    memcpy(out->serverChallenge, challenge, NTLM_SERVER_CHALLENGE_SIZE);
    out->targetName = targetLength ? target : nullptr;
    out->targetNameLength = targetLength;
    return true;
}

bool ntlm_decode_challenge(const char *value, unsigned char *out, size_t outSize,
                           size_t *outLength) {
    if (outLength) *outLength = 0;
    if (!value || !out || !outLength) return false;
    size_t valueLength = strlen(value);
    // "NTLM " and at least one base64 quantum.
    if (valueLength <= 5) return false;
    size_t room = ((valueLength - 2) / 4) * 3;
    if (room == 0 || room > NTLM_CHALLENGE_MAX_SIZE || room > outSize) return false;
    int decoded = 0;
    if (QXUtilBase64Decode(value + 5, static_cast<int>(valueLength - 5), out,
                           static_cast<int>(room), &decoded) != 0)
        return false;
    *outLength = static_cast<size_t>(decoded);
    return true;
}

size_t ntlm_authenticate_size(size_t domainBytes, size_t userBytes) {
    return NTLM_AUTH_HEADER_SIZE + domainBytes + userBytes + kWorkstationBytes +
           2 * NTLM_RESPONSE_SIZE;
}

bool ntlm_build_authenticate(const unsigned char *domain, size_t domainBytes, const char *user,
                             const unsigned char response[NTLM_RESPONSE_SIZE], unsigned char *out,
                             size_t outSize) {
    if (!user || !response || !out || (domainBytes && !domain)) return false;
    size_t userChars = strlen(user);
    if (domainBytes > 0xFFFF || userChars > 0xFFFF / 2) return false;
    size_t userBytes = 2 * userChars;
    size_t total = ntlm_authenticate_size(domainBytes, userBytes);
    if (outSize < total) return false;

    size_t domainAt = NTLM_AUTH_HEADER_SIZE;
    size_t userAt = domainAt + domainBytes;
    size_t workstationAt = userAt + userBytes;
    size_t lmAt = workstationAt + kWorkstationBytes;
    size_t ntAt = lmAt + NTLM_RESPONSE_SIZE;

    ByteWriter w(out);
    w.bytes("NTLMSSP", 8);
    w.u32(3);
    w.field(NTLM_RESPONSE_SIZE, lmAt);
    w.field(NTLM_RESPONSE_SIZE, ntAt);
    w.field(domainBytes, domainAt);
    w.field(userBytes, userAt);
    w.field(kWorkstationBytes, workstationAt);
    w.field(0, total);  // no session key
    w.u32(NTLM_AUTH_FLAGS);
    w.bytes(domain, domainBytes);
    w.wide(user, userChars);
    w.wide(kWorkstation, sizeof(kWorkstation) - 1);
    w.bytes(response, NTLM_RESPONSE_SIZE);
    w.bytes(response, NTLM_RESPONSE_SIZE);
    return w.position() == total;
}

char *create_ntlm_credentials(const char *challengeHeader, const char *user, const char *password,
                              const char *domain, QXUtilMemPool *pool) {
    if (!challengeHeader || !user || !password || !pool) return nullptr;
    unsigned char message[NTLM_CHALLENGE_MAX_SIZE];
    size_t messageLength = 0;
    if (!ntlm_decode_challenge(challengeHeader, message, sizeof(message), &messageLength))
        return nullptr;
    NtlmChallenge challenge;
    if (!ntlm_read_challenge(message, messageLength, &challenge)) return nullptr;

    unsigned char ntHash[NTLM_HASH_SIZE];
    unsigned char response[NTLM_RESPONSE_SIZE];
    bool computed = compute_nt_hash(password, ntHash) &&
                    ntlm_v1_response(ntHash, challenge.serverChallenge, response);
    OPENSSL_cleanse(ntHash, sizeof(ntHash));
    if (!computed) return nullptr;

    // The given domain in UTF-16LE, else the target name as it stands.
    const unsigned char *domainBytes = challenge.targetName;
    size_t domainLength = challenge.targetNameLength;
    if (domain && *domain) {
        size_t chars = strlen(domain);
        if (chars > 0xFFFF / 2) return nullptr;
        unsigned char *wide =
            static_cast<unsigned char *>(pool->allocate(static_cast<int>(2 * chars)));
        if (!wide) return nullptr;
        for (size_t i = 0; i < chars; ++i) {
            wide[2 * i] = static_cast<unsigned char>(domain[i]);
            wide[2 * i + 1] = 0;
        }
        domainBytes = wide;
        domainLength = 2 * chars;
    }

    size_t userChars = strlen(user);
    if (userChars > 0xFFFF / 2) return nullptr;
    size_t total = ntlm_authenticate_size(domainLength, 2 * userChars);
    unsigned char *authenticate =
        static_cast<unsigned char *>(pool->allocate(static_cast<int>(total)));
    bool built = authenticate && ntlm_build_authenticate(domainBytes, domainLength, user, response,
                                                         authenticate, total);
    OPENSSL_cleanse(response, sizeof(response));
    if (!built) return nullptr;

    int headerSize = static_cast<int>(2 * total + 5);
    char *header = static_cast<char *>(pool->allocate(headerSize));
    if (!header) return nullptr;
    memcpy(header, "NTLM ", 5);
    if (QXUtilBase64Encode(authenticate, static_cast<int>(total), header + 5, headerSize - 5) != 0)
        return nullptr;
    return header;
}
