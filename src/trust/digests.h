// File and buffer digests used to check what comes from the gateway.
#ifndef WEXL_TRUST_DIGESTS_H
#define WEXL_TRUST_DIGESTS_H

#include "support/str.h"

#include <stddef.h>

// MD5 of `length` bytes as 32 lowercase hexadecimal characters in `out`.
// False (out empty) only when memory for the text cannot be had.
bool ComputeMD5Hex(const unsigned char *data, size_t length, QXStr &out);

// True when the SHA-256 of the file at `path` equals `expected` (64
// hexadecimal digits, any case). False for an empty path, an expected text
// of another length, an unreadable file or a mismatch; each is logged.
bool VerifyFileSHA256CheckSum(const QXStr &path, const QXStr &expected);

// SHA-256 of bytes fed as they arrive (a download being written).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream &) = delete;
    Sha256Stream &operator=(const Sha256Stream &) = delete;
    // False when the digest could not be set up or fed ("SHA256_Init
    // Failed." / "SHA256_Update Failed." logged once).
    bool update(const void *data, size_t n);
    // The digest of everything fed, as 64 lowercase hexadecimal digits;
    // false (out empty) after a failure.
    bool finish(QXStr &hex);

private:
    struct Ctx;
    Ctx *m_ctx;
    bool m_failed;
};

// The check of VerifyFileSHA256CheckSum for a file whose digest was
// computed while it was written (`computed`, from Sha256Stream): the same
// argument checks, log lines and result, without reading the file back.
bool VerifyWrittenFileSHA256(const QXStr &path, const QXStr &computed, const QXStr &expected);

#endif  // WEXL_TRUST_DIGESTS_H
