// NTLM proxy authentication: the fixed negotiate header, the bounded
// reader of a proxy's challenge, the NT hash, the version 2 response when
// the challenge carries target information (the version 1 response
// otherwise), and the authenticate message sent back.
//
// Texts (user, domain, password) are UTF-8 and travel as UTF-16LE; a text
// that is not valid UTF-8 gives no credentials.
#ifndef WEXL_GWCLIENT_NTLM_H
#define WEXL_GWCLIENT_NTLM_H

#include <stddef.h>
#include <stdint.h>

class QXUtilMemPool;

// "NTLM " and the base64 text of the 32-byte negotiate message (flags
// 0xA0008207, empty domain and workstation). Sent in the first round.
extern const char kNtlmNegotiateHeader[];

enum {
    NTLM_CHALLENGE_MIN_SIZE = 32,    // a shorter challenge is refused
    NTLM_CHALLENGE_MAX_SIZE = 1024,  // room for a decoded challenge, at most
    NTLM_HASH_SIZE = 16,
    NTLM_SERVER_CHALLENGE_SIZE = 8,
    NTLM_RESPONSE_SIZE = 24,
    NTLM_AUTH_HEADER_SIZE = 64,  // fixed part of the authenticate message
    NTLM_AUTH_FLAGS = 0xA0808205,
    NTLM_CLIENT_CHALLENGE_SIZE = 8,
    NTLM_TIMESTAMP_SIZE = 8,
    NTLM_V2_FIXED_SIZE = 16 + 28 + 4,  // proof, fixed part of the blob, closing zeros
    NTLM_MAX_FIELD_BYTES = 0xFFFF,     // a message field's 16-bit length
};

// What the authenticate message needs from a challenge message.
struct NtlmChallenge {
    unsigned char serverChallenge[NTLM_SERVER_CHALLENGE_SIZE];
    const unsigned char *targetName;  // points into the message; null when empty
    size_t targetNameLength;
    const unsigned char *targetInfo;  // AV pairs, points into the message; null when none
    size_t targetInfoLength;
};

// Reads a decoded challenge message of `length` bytes. False when it is
// shorter than 32 bytes or its target name (or, in a message of 48 bytes
// or more, its target information) does not lie inside it. Never reads
// outside message[0..length); `out` then points into `message`.
bool ntlm_read_challenge(const unsigned char *message, size_t length, NtlmChallenge *out);

// Decodes a "Proxy-Authenticate" value "NTLM <base64>" into `out` (room
// `outSize`). The room needed is ((strlen(value) - 2) / 4) * 3 bytes; false
// when that is 0, above 1024 or above outSize, or when the base64 text is
// bad. On success *outLength is the decoded length.
bool ntlm_decode_challenge(const char *value, unsigned char *out, size_t outSize,
                           size_t *outLength);

// UTF-16LE of a UTF-8 text, upper-cased first when asked (Unicode case
// mapping). Answers the number of bytes written, or -1 when the text is not
// valid UTF-8 or the result does not fit outSize.
long ntlm_utf16le(const char *utf8, bool upper, unsigned char *out, size_t outSize);

// The NT hash: MD4 of the password in UTF-16LE. False when the password is
// not valid UTF-8 or MD4 is not available (then out16 is zeroed; a missing
// legacy provider is logged once as the cause).
bool compute_nt_hash(const char *password, unsigned char out16[NTLM_HASH_SIZE]);

// The version 1 response: the server challenge encrypted with DES under
// three keys spread from the NT hash padded with zeros to 21 bytes. False
// when DES is not available (then out24 is zeroed).
bool ntlm_v1_response(const unsigned char ntHash[NTLM_HASH_SIZE],
                      const unsigned char serverChallenge[NTLM_SERVER_CHALLENGE_SIZE],
                      unsigned char out24[NTLM_RESPONSE_SIZE]);

// The version 2 key: HMAC-MD5 under the NT hash of the upper-cased user
// name and the domain, both UTF-16LE bytes as given. False on a crypto
// failure.
bool compute_ntowfv2(const unsigned char ntHash[NTLM_HASH_SIZE], const unsigned char *userUpper,
                     size_t userBytes, const unsigned char *domain, size_t domainBytes,
                     unsigned char out16[NTLM_HASH_SIZE]);

// The version 2 responses. The NT response (proof and blob: 48 bytes plus
// the target information) goes to ntOut, its length to *ntLength; the LM
// response (HMAC of both challenges, then the client challenge) to lmOut.
// False when ntOutSize is too small or the crypto fails.
bool ntlm_v2_response(const unsigned char ntowfv2[NTLM_HASH_SIZE],
                      const unsigned char serverChallenge[NTLM_SERVER_CHALLENGE_SIZE],
                      const unsigned char clientChallenge[NTLM_CLIENT_CHALLENGE_SIZE],
                      const unsigned char timestamp[NTLM_TIMESTAMP_SIZE],
                      const unsigned char *targetInfo, size_t targetInfoLength,
                      unsigned char *ntOut, size_t ntOutSize, size_t *ntLength,
                      unsigned char lmOut[NTLM_RESPONSE_SIZE]);

// The MsvAvTimestamp value of target information, when it has one (the
// AV pairs are read with bounds; a malformed list has none).
bool ntlm_target_timestamp(const unsigned char *targetInfo, size_t length,
                           unsigned char out[NTLM_TIMESTAMP_SIZE]);

// Size of the authenticate message: 64 + domain + user + workstation (16)
// + LM response (24) + NT response (24 for version 1).
size_t ntlm_authenticate_size(size_t domainBytes, size_t userBytes,
                              size_t ntBytes = NTLM_RESPONSE_SIZE);

// Writes the authenticate message into out[0..ntlm_authenticate_size()):
// domain and user as the UTF-16LE bytes given, the workstation, the 24-byte
// LM response and the NT response. False when a length does not fit its
// 16-bit field or outSize is too small.
bool ntlm_build_authenticate(const unsigned char *domain, size_t domainBytes,
                             const unsigned char *user, size_t userBytes,
                             const unsigned char lm[NTLM_RESPONSE_SIZE], const unsigned char *nt,
                             size_t ntBytes, unsigned char *out, size_t outSize);

// The authenticate header value ("NTLM " and the base64 message) for the
// challenge in `challengeHeader`, allocated in `pool`: a version 2 answer
// when the challenge carries target information, else version 1. The
// domain, when null or empty, is the challenge's target name taken as it
// stands. Null when the challenge is malformed, a text is not valid UTF-8,
// a length does not fit, the crypto is not available or the pool is
// exhausted.
char *create_ntlm_credentials(const char *challengeHeader, const char *user, const char *password,
                              const char *domain, QXUtilMemPool *pool);

#endif  // WEXL_GWCLIENT_NTLM_H
