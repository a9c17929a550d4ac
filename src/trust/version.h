// Comparison of launcher version texts: runs of digits separated by blanks,
// "," or ".", compared component by component as unsigned 64-bit numbers,
// a missing component counting as 0.
#ifndef WEXL_TRUST_VERSION_H
#define WEXL_TRUST_VERSION_H

#include "support/str.h"

// -1: the client (installed) version is older, empty, or holds a character
// that is neither a digit nor a separator; 0: equal (9.1 equals 9.1.0);
// 1: the client is newer or the server text is empty.
int qxCompareVersion(const char *clientVersion, const char *serverVersion);

// Reads the version from the first line of a version file: the value after
// the first "=" when the text before it is exactly "WEXL version", trimmed.
// 0 with `out` set; 1 when the file cannot be opened, is not a regular file
// (read without blocking), is larger than 64 KiB or holds no line; 2 when
// the line has no "="; 3 when the value is empty (or the key differs).
// Logs nothing.
int ReadVersionFile(const char *path, QXStr &out);

#endif  // WEXL_TRUST_VERSION_H
