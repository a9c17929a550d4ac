// Comparison of launcher version texts: runs of digits separated by blanks,
// "," or ".", compared component by component as unsigned 64-bit numbers.
#ifndef WEXL_TRUST_VERSION_H
#define WEXL_TRUST_VERSION_H

// -1: the client (installed) version is older, empty, or the texts do not
// line up; 0: equal; 1: the client is newer or the server text is empty.
int qxCompareVersion(const char *clientVersion, const char *serverVersion);

#endif  // WEXL_TRUST_VERSION_H
