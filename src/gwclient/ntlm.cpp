// NTLM messages: the proxy's challenge read through a bounded cursor, the
// UTF-16LE form of texts, and the authenticate message built from them.
#include "gwclient/ntlm.h"

#include "support/byte_cursor.h"
#include "support/str.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <locale.h>
#include <string.h>
#include <sys/time.h>
#include <wctype.h>

// The negotiate message as a ready header value; it is sent before any challenge arrives, so it
// depends on no input.
const char kNtlmNegotiateHeader[] = "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

namespace {

const char kWorkstation[] = "ZORVATEL";
// Each workstation character becomes one UTF-16LE unit of two bytes; sizeof counts the terminating
// NUL, hence the minus one.
enum { kWorkstationBytes = 2 * (sizeof(kWorkstation) - 1) };

// Writer of the authenticate message into a buffer checked up front.
class ByteWriter {
public:
    // No bounds are checked while writing: the caller must make sure the buffer holds everything,
    // as ntlm_build_authenticate does by comparing outSize with the total first.
    explicit ByteWriter(unsigned char *out) : m_out(out) {}
    // Little-endian: low byte first, so 0x1234 is written as 34 12.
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
    // A security buffer: length, maximum length, offset.
    void field(size_t length, size_t offset) {
        // Length and maximum length are written with the same value.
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
    // Shorter messages cannot hold the fixed fields read below, so they are refused before any
    // cursor is made.
    if (!message || !out || length < NTLM_CHALLENGE_MIN_SIZE) return false;
    const ByteCursor whole(message, length);
    // A cursor from `offset` of the message to its end; false beyond it.
    auto from = [&whole](uint64_t offset, ByteCursor &at) {
        // The offset is compared with left() before the subtraction so an offset past the end
        // cannot wrap the unsigned window length.
        return offset <= whole.left() && whole.window(offset, whole.left() - offset, at);
    };
    ByteCursor at;
    uint16_t targetLength = 0;
    uint32_t targetOffset = 0;
    const unsigned char *challenge = nullptr;
    // The target name's length is read at 12 and its offset at 16 (the maximum length at 14 is
    // skipped), then the server challenge at 24; any read past the end fails the whole parse.
    if (!from(12, at) || !at.u16(targetLength) || !from(16, at) || !at.u32(targetOffset) ||
        !from(24, at) || !at.take(NTLM_SERVER_CHALLENGE_SIZE, challenge))
        return false;
    // The target name must lie inside the message; 64-bit sums cannot wrap.
    if (static_cast<uint64_t>(targetOffset) + targetLength > length) return false;
    const unsigned char *target = nullptr;
    if (!from(targetOffset, at) || !at.take(targetLength, target)) return false;
    // Target information (AV pairs) in a message long enough to have the
    // field; it too must lie inside the message.
    const unsigned char *info = nullptr;
    uint16_t infoLength = 0;
    // Only a message of at least 48 bytes has the target information field at 40 and 44; shorter
    // ones are accepted without it.
    if (length >= 48) {
        uint32_t infoOffset = 0;
        if (!from(40, at) || !at.u16(infoLength) || !from(44, at) || !at.u32(infoOffset))
            return false;
        if (infoLength > 0) {
            if (static_cast<uint64_t>(infoOffset) + infoLength > length) return false;
            if (!from(infoOffset, at) || !at.take(infoLength, info)) return false;
        }
    }
    memcpy(out->serverChallenge, challenge, NTLM_SERVER_CHALLENGE_SIZE);
    // A zero length gives null pointers, so callers can test either the pointer or the length.
    out->targetName = targetLength ? target : nullptr;
    out->targetNameLength = targetLength;
    out->targetInfo = infoLength ? info : nullptr;
    out->targetInfoLength = infoLength;
    return true;
}

bool ntlm_target_timestamp(const unsigned char *targetInfo, size_t length,
                           unsigned char out[NTLM_TIMESTAMP_SIZE]) {
    if (!targetInfo || !out) return false;
    // The cursor bounds every read, so a pair whose length runs past the end makes take() fail
    // instead of reading beyond the buffer.
    ByteCursor cursor(targetInfo, length);
    // Each pair: id, length, value; id 0 ends the list, id 7 is the time.
    for (;;) {
        uint16_t id = 0;
        uint16_t n = 0;
        const unsigned char *value = nullptr;
        if (!cursor.u16(id) || !cursor.u16(n)) return false;
        // Reaching the end marker without a time pair answers false, and so does running out of
        // bytes.
        if (id == 0) return false;
        if (!cursor.take(n, value)) return false;
        // A time pair of the wrong size is skipped like any other pair and the search goes on.
        if (id == 7 && n == NTLM_TIMESTAMP_SIZE) {
            memcpy(out, value, NTLM_TIMESTAMP_SIZE);
            return true;
        }
    }
}

namespace {

// Unicode case mapping needs a UTF-8 locale; the process's own may be "C".
// Made once; without it only ASCII letters are upper-cased.
locale_t utf8_locale() {
    // A function-local static is made once, on the first call; when newlocale fails it stays null
    // and to_upper falls back to ASCII only.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

uint32_t to_upper(uint32_t cp) {
    // ASCII is mapped directly, so the common case needs no locale.
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    locale_t loc = utf8_locale();
    if (!loc) return cp;
    return static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), loc));
}

// The next code point of a UTF-8 text; false on a malformed, overlong or
// surrogate sequence or a value above U+10FFFF.
bool next_code_point(const unsigned char *&p, uint32_t *cp) {
    unsigned char c = *p;
    int extra;
    uint32_t v;
    uint32_t min;
    if (c < 0x80) {
        *cp = c;
        ++p;
        return true;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1;
        v = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        v = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        v = c & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    for (int i = 1; i <= extra; ++i) {
        // A NUL has top bits 00, not 10, so a truncated sequence at the end of the text fails here
        // and nothing past the terminator is read.
        if ((p[i] & 0xC0) != 0x80) return false;  // also stops at the NUL
        v = (v << 6) | (p[i] & 0x3F);
    }
    // The min test rejects overlong forms: C0 80 decodes to 0, below 0x80.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    p += extra + 1;
    *cp = v;
    return true;
}

}  // namespace

long ntlm_utf16le(const char *utf8, bool upper, unsigned char *out, size_t outSize) {
    // A null out is allowed only with outSize 0; then any non-empty text fails at the first put,
    // and an empty one answers 0.
    if (!utf8 || (!out && outSize)) return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8);
    size_t n = 0;
    // Writes one UTF-16 unit low byte first; false when two more bytes would pass outSize, which
    // makes the whole conversion answer -1.
    auto put = [&](uint32_t unit) {
        if (n + 2 > outSize) return false;
        out[n++] = static_cast<unsigned char>(unit & 0xFF);
        out[n++] = static_cast<unsigned char>(unit >> 8);
        return true;
    };
    while (*p) {
        uint32_t cp = 0;
        if (!next_code_point(p, &cp)) return -1;
        // Upper-casing happens before encoding, so a mapping that lands above U+FFFF still gets a
        // surrogate pair.
        if (upper) cp = to_upper(cp);
        // Example: U+1F600 minus 0x10000 is 0xF600; the high unit is 0xD800 | 0x3D = 0xD83D and
        // the low unit 0xDC00 | 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            if (!put(0xD800 | (cp >> 10)) || !put(0xDC00 | (cp & 0x3FF))) return -1;
        } else if (!put(cp)) {
            return -1;
        }
    }
    return static_cast<long>(n);
}

bool ntlm_decode_challenge(const char *value, unsigned char *out, size_t outSize,
                           size_t *outLength) {
    // The length is zeroed first so every false answer leaves *outLength at 0 when a pointer was
    // given.
    if (outLength) *outLength = 0;
    if (!value || !out || !outLength) return false;
    size_t valueLength = strlen(value);
    // "NTLM " and at least one base64 quantum.
    if (valueLength <= 5) return false;
    // Room for the base64 after the five-character prefix, rounded up to whole quanta: with 8
    // characters (valueLength 13), (13 - 2) / 4 * 3 = 6 bytes.
    size_t room = ((valueLength - 2) / 4) * 3;
    if (room == 0 || room > NTLM_CHALLENGE_MAX_SIZE || room > outSize) return false;
    int decoded = 0;
    // Everything after the first five characters is decoded; the decoder is bounded by room, which
    // is already no larger than outSize.
    if (QXUtilBase64Decode(value + 5, static_cast<int>(valueLength - 5), out,
                           static_cast<int>(room), &decoded) != 0)
        return false;
    *outLength = static_cast<size_t>(decoded);
    return true;
}

size_t ntlm_authenticate_size(size_t domainBytes, size_t userBytes, size_t ntBytes) {
    // Header, then the payload in the order it is laid out: domain, user, workstation, LM
    // response, NT response.
    return NTLM_AUTH_HEADER_SIZE + domainBytes + userBytes + kWorkstationBytes +
           NTLM_RESPONSE_SIZE + ntBytes;
}

bool ntlm_build_authenticate(const unsigned char *domain, size_t domainBytes,
                             const unsigned char *user, size_t userBytes,
                             const unsigned char lm[NTLM_RESPONSE_SIZE], const unsigned char *nt,
                             size_t ntBytes, unsigned char *out, size_t outSize) {
    if (!lm || !nt || !out || (domainBytes && !domain) || (userBytes && !user)) return false;
    // Bounding every field keeps the sum and the 16-bit lengths written by field() within range.
    if (domainBytes > NTLM_MAX_FIELD_BYTES || userBytes > NTLM_MAX_FIELD_BYTES ||
        ntBytes > NTLM_MAX_FIELD_BYTES)
        return false;
    size_t total = ntlm_authenticate_size(domainBytes, userBytes, ntBytes);
    if (outSize < total) return false;

    size_t domainAt = NTLM_AUTH_HEADER_SIZE;
    size_t userAt = domainAt + domainBytes;
    size_t workstationAt = userAt + userBytes;
    size_t lmAt = workstationAt + kWorkstationBytes;
    size_t ntAt = lmAt + NTLM_RESPONSE_SIZE;

    ByteWriter w(out);
    // The signature literal plus its NUL makes the 8 bytes; the message type follows.
    w.bytes("NTLMSSP", 8);
    w.u32(3);
    w.field(NTLM_RESPONSE_SIZE, lmAt);
    w.field(ntBytes, ntAt);
    w.field(domainBytes, domainAt);
    w.field(userBytes, userAt);
    w.field(kWorkstationBytes, workstationAt);
    // An empty session key field pointing just past the message.
    w.field(0, total);  // no session key
    w.u32(NTLM_AUTH_FLAGS);
    w.bytes(domain, domainBytes);
    w.bytes(user, userBytes);
    for (const char *c = kWorkstation; *c; ++c) {
        unsigned char unit[2] = {static_cast<unsigned char>(*c), 0};
        w.bytes(unit, 2);
    }
    w.bytes(lm, NTLM_RESPONSE_SIZE);
    w.bytes(nt, ntBytes);
    // The position check confirms that the fixed fields filled exactly NTLM_AUTH_HEADER_SIZE, so
    // the payload offsets computed above are where the bytes landed.
    return w.position() == total;
}

namespace {

// Now as a Windows FILETIME: 100 ns units since 1601, little-endian.
void filetime_now(unsigned char out[NTLM_TIMESTAMP_SIZE]) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The Unix seconds are shifted onto the 1601 epoch before scaling to 100 ns units, then the
    // microseconds are added in tenths.
    uint64_t t = (static_cast<uint64_t>(tv.tv_sec) + 11644473600ULL) * 10000000ULL +
                 static_cast<uint64_t>(tv.tv_usec) * 10ULL;
    for (size_t i = 0; i < NTLM_TIMESTAMP_SIZE; ++i)
        out[i] = static_cast<unsigned char>(t >> (8 * i));
}

// UTF-16LE of a text into the pool; false when it is not valid UTF-8 or
// too long for a message field.
bool pool_utf16le(const char *text, bool upper, QXUtilMemPool *pool, unsigned char **out,
                  size_t *bytes) {
    size_t room = 2 * strlen(text) + 2;  // a UTF-16 unit per UTF-8 byte at most
    // Refuses before allocating when even the largest result could not fit a field.
    if (room > NTLM_MAX_FIELD_BYTES + 2) return false;
    *out = static_cast<unsigned char *>(pool->allocate(static_cast<int>(room)));
    if (!*out) return false;
    long n = ntlm_utf16le(text, upper, *out, room);
    // The result is checked again because the first test is made on UTF-8 bytes, not on the UTF-16
    // length.
    if (n < 0 || n > NTLM_MAX_FIELD_BYTES) return false;
    *bytes = static_cast<size_t>(n);
    return true;
}

}  // namespace

char *create_ntlm_credentials(const char *challengeHeader, const char *user, const char *password,
                              const char *domain, QXUtilMemPool *pool) {
    if (!challengeHeader || !user || !password || !pool) return nullptr;
    // The decoder refuses anything larger than this buffer, so the message always fits.
    unsigned char message[NTLM_CHALLENGE_MAX_SIZE];
    size_t messageLength = 0;
    if (!ntlm_decode_challenge(challengeHeader, message, sizeof(message), &messageLength))
        return nullptr;
    NtlmChallenge challenge;
    if (!ntlm_read_challenge(message, messageLength, &challenge)) return nullptr;

    // The given domain in UTF-16LE, else the target name as it stands.
    const unsigned char *domainBytes = challenge.targetName;
    size_t domainLength = challenge.targetNameLength;
    // A null or empty domain keeps the target name from the challenge, already in the server's
    // encoding and not converted.
    if (domain && *domain) {
        unsigned char *wide = nullptr;
        if (!pool_utf16le(domain, false, pool, &wide, &domainLength)) return nullptr;
        domainBytes = wide;
    }
    unsigned char *userWide = nullptr;
    size_t userLength = 0;
    if (!pool_utf16le(user, false, pool, &userWide, &userLength)) return nullptr;

    unsigned char ntHash[NTLM_HASH_SIZE];
    if (!compute_nt_hash(password, ntHash)) return nullptr;
    unsigned char lm[NTLM_RESPONSE_SIZE];
    unsigned char ntV1[NTLM_RESPONSE_SIZE];
    const unsigned char *nt = ntV1;
    size_t ntLength = NTLM_RESPONSE_SIZE;
    bool computed;
    // Target information in the challenge selects the version 2 response; without it the version 1
    // response is used.
    if (challenge.targetInfoLength > 0) {
        // Version 2: what current Windows domains accept.
        unsigned char *userUpper = nullptr;
        size_t userUpperLength = 0;
        unsigned char ntowf[NTLM_HASH_SIZE];
        unsigned char clientChallenge[NTLM_CLIENT_CHALLENGE_SIZE];
        unsigned char timestamp[NTLM_TIMESTAMP_SIZE];
        bool serverTime =
            ntlm_target_timestamp(challenge.targetInfo, challenge.targetInfoLength, timestamp);
        // The server's time is preferred; the local clock is used only when the challenge has no
        // time pair.
        if (!serverTime) filetime_now(timestamp);
        size_t room = NTLM_V2_FIXED_SIZE + challenge.targetInfoLength;
        unsigned char *ntV2 = static_cast<unsigned char *>(pool->allocate(static_cast<int>(room)));
        // The steps short-circuit in order, so a failed allocation or conversion skips the random
        // bytes and hashing, and computed stays false.
        computed =
            ntV2 && pool_utf16le(user, true, pool, &userUpper, &userUpperLength) &&
            RAND_bytes(clientChallenge, sizeof(clientChallenge)) == 1 &&
            compute_ntowfv2(ntHash, userUpper, userUpperLength, domainBytes, domainLength, ntowf) &&
            ntlm_v2_response(ntowf, challenge.serverChallenge, clientChallenge, timestamp,
                             challenge.targetInfo, challenge.targetInfoLength, ntV2, room,
                             &ntLength, lm);
        // With the server's time in the challenge the LM response is left
        // empty (all zero), as Windows clients do.
        if (computed && serverTime) memset(lm, 0, sizeof(lm));
        nt = ntV2;
        // The derived key is wiped whether or not the computation succeeded.
        OPENSSL_cleanse(ntowf, sizeof(ntowf));
    } else {
        computed = ntlm_v1_response(ntHash, challenge.serverChallenge, ntV1);
        // In version 1 the LM slot carries a copy of the NT response.
        memcpy(lm, ntV1, sizeof(lm));
    }
    // The password hash is wiped on every path before the result is checked.
    OPENSSL_cleanse(ntHash, sizeof(ntHash));
    if (!computed) return nullptr;

    size_t total = ntlm_authenticate_size(domainLength, userLength, ntLength);
    unsigned char *authenticate =
        static_cast<unsigned char *>(pool->allocate(static_cast<int>(total)));
    bool built =
        authenticate && ntlm_build_authenticate(domainBytes, domainLength, userWide, userLength, lm,
                                                nt, ntLength, authenticate, total);
    OPENSSL_cleanse(lm, sizeof(lm));
    OPENSSL_cleanse(ntV1, sizeof(ntV1));
    if (!built) return nullptr;

    // Two bytes per message byte exceed the 4 per 3 that base64 needs, plus the terminator: a
    // 100-byte message encodes to 136 characters in 200 bytes.
    int headerSize = static_cast<int>(2 * total + 5);
    char *header = static_cast<char *>(pool->allocate(headerSize));
    if (!header) return nullptr;
    memcpy(header, "NTLM ", 5);
    if (QXUtilBase64Encode(authenticate, static_cast<int>(total), header + 5, headerSize - 5) != 0)
        return nullptr;
    return header;
}
