// NTLM proxy authentication with version 1 responses: the fixed negotiate
// header, the bounded reader of a proxy's challenge, the NT hash and the
// 24-byte response, and the authenticate message sent back.
//
// Texts become UTF-16LE by giving every byte a zero high byte (no character
// set conversion), as the proxies we talk to expect.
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
};

// What the authenticate message needs from a challenge message.
struct NtlmChallenge {
    unsigned char serverChallenge[NTLM_SERVER_CHALLENGE_SIZE];
    const unsigned char *targetName;  // points into the message; null when empty
    size_t targetNameLength;
};

// Reads a decoded challenge message of `length` bytes. False when it is
// shorter than 32 bytes or its target name does not lie inside it. Never
// reads outside message[0..length); `out` then points into `message`.
bool ntlm_read_challenge(const unsigned char *message, size_t length, NtlmChallenge *out);

// Decodes a "Proxy-Authenticate" value "NTLM <base64>" into `out` (room
// `outSize`). The room needed is ((strlen(value) - 2) / 4) * 3 bytes; false
// when that is 0, above 1024 or above outSize, or when the base64 text is
// bad. On success *outLength is the decoded length.
bool ntlm_decode_challenge(const char *value, unsigned char *out, size_t outSize,
                           size_t *outLength);

// The NT hash: MD4 of the password in UTF-16LE. False when the digest is
// not available (then out16 is zeroed).
bool compute_nt_hash(const char *password, unsigned char out16[NTLM_HASH_SIZE]);

// The version 1 response: the server challenge encrypted with DES under
// three keys spread from the NT hash padded with zeros to 21 bytes. False
// when DES is not available (then out24 is zeroed).
bool ntlm_v1_response(const unsigned char ntHash[NTLM_HASH_SIZE],
                      const unsigned char serverChallenge[NTLM_SERVER_CHALLENGE_SIZE],
                      unsigned char out24[NTLM_RESPONSE_SIZE]);

// Size of the authenticate message for domain and user fields of the given
// byte lengths (UTF-16LE): 128 + domainBytes + userBytes.
size_t ntlm_authenticate_size(size_t domainBytes, size_t userBytes);

// Writes the authenticate message into out[0..ntlm_authenticate_size()):
// the domain bytes as given, the user name in UTF-16LE, the workstation and
// the response in both response slots. False when a length does not fit
// its 16-bit field or outSize is too small.
bool ntlm_build_authenticate(const unsigned char *domain, size_t domainBytes, const char *user,
                             const unsigned char response[NTLM_RESPONSE_SIZE], unsigned char *out,
                             size_t outSize);

// The authenticate header value ("NTLM " and the base64 message) for the
// challenge in `challengeHeader`, allocated in `pool`. The domain, when
// null or empty, is the challenge's target name taken as it stands. Null
// when the challenge is malformed, a length does not fit, the crypto is
// not available or the pool is exhausted.
char *create_ntlm_credentials(const char *challengeHeader, const char *user, const char *password,
                              const char *domain, QXUtilMemPool *pool);

#endif  // WEXL_GWCLIENT_NTLM_H
