// Fuzz target: one Set-Cookie header value as a gateway sends it.
#include "gwclient/qxinet.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    QXCookie cookie;
    // Only running out of memory fails a parse; the cookie is then not used.
    if (!QXInetParseSetCookie(text.c_str(), cookie)) return 0;
    // A second parse replaces every field of the first.
    if (!QXInetParseSetCookie(text.c_str() + size / 2, cookie)) return 0;
    return 0;
}
