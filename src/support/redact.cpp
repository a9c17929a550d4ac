// Masking of session cookie values inside texts that are logged.
#include "support/redact.h"

#include <string.h>

namespace {

bool EndsValue(char c) {
    return c == '\0' || c == ',' || c == '+' || c == ';' || c == '&' || c == '/' || c == ' ';
}

// Length of the cookie name ending right before `p` ("QXID=" or "QXDID="),
// or 0 when there is none.
size_t MarkerBefore(const char *text, const char *p) {
    static const char *const kMarkers[] = {"QXID=", "QXDID="};
    for (const char *m : kMarkers) {
        size_t len = strlen(m);
        if ((size_t)(p - text) >= len && memcmp(p - len, m, len) == 0) return len;
    }
    return 0;
}

}  // namespace

const char *RedactSessionValues(const char *text, QXStr &out) {
    out.clear();
    if (!text) text = "";
    const char *p = text;
    while (*p) {
        out.appendChar(*p++);
        if (p[-1] == '=' && MarkerBefore(text, p) && !EndsValue(*p)) {
            out.append("xxxx");
            while (!EndsValue(*p)) ++p;
        }
    }
    if (out.size() == 0) out.reallocate(0);
    return out.c_str();
}
