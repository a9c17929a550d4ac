// Lowercase hexadecimal text of bytes.
#include "support/hex.h"

std::string HexLower(const unsigned char *bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // High nibble first: the byte 0x3f becomes "3f".
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}
