// File and buffer digests used to check what comes from the gateway.
#ifndef WEXL_TRUST_DIGESTS_H
#define WEXL_TRUST_DIGESTS_H

#include "support/str.h"

#include <stddef.h>

// MD5 of `length` bytes as 32 lowercase hexadecimal characters in `out`.
// Always true.
bool ComputeMD5Hex(const unsigned char *data, size_t length, QXStr &out);

// True when the SHA-256 of the file at `path` equals `expected` (64
// hexadecimal digits, any case). False for an empty path, an expected text
// of another length, an unreadable file or a mismatch; each is logged.
bool VerifyFileSHA256CheckSum(const QXStr &path, const QXStr &expected);

#endif  // WEXL_TRUST_DIGESTS_H
