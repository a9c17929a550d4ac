// The one hexadecimal encoder: digests and signatures as the lowercase text
// that logs, statements and thumbprints carry.
#ifndef WEXL_SUPPORT_HEX_H
#define WEXL_SUPPORT_HEX_H

#include <stddef.h>

#include <string>

// `n` bytes as 2n lowercase hexadecimal digits (empty for n == 0).
std::string HexLower(const unsigned char *bytes, size_t n);

#endif  // WEXL_SUPPORT_HEX_H
