// Masking of session cookie values inside texts that are logged.
#include "support/redact.h"

#include "support/log.h"

#include <stdlib.h>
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
    // Known values first, whole: the marker rule alone stops at the first
    // "+" or "/" that a value may well contain.
    char *known = nullptr;
    if (QXLogMaskSecrets(text, &known)) text = known;
    const char *p = text;
    bool held = true;
    while (*p && held) {
        held = out.appendChar(*p++);
        if (held && p[-1] == '=' && MarkerBefore(text, p) && !EndsValue(*p)) {
            held = out.append("xxxx");
            while (!EndsValue(*p)) ++p;
        }
    }
    free(known);
    // A text cut short by a lack of memory is no faithful copy: none.
    if (!held) out.clear();
    // Storage of its own for callers that write into it; deliberately not
    // checked: when none can be had the shared empty text serves as well.
    if (out.size() == 0) (void)out.reallocate(0);
    return out.c_str();
}

void RememberCookieValues(const char *cookieText) {
    if (!cookieText) return;
    const char *p = cookieText;
    while (*p) {
        const char *end = strchr(p, ';');
        if (!end) end = p + strlen(p);
        const char *eq = static_cast<const char *>(memchr(p, '=', (size_t)(end - p)));
        if (eq) {
            const char *v = eq + 1;
            const char *ve = end;
            while (v < ve && (*v == ' ' || *v == '"')) ++v;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '"')) --ve;
            QXLogAddSecret(v, (int)(ve - v));
        }
        p = *end ? end + 1 : end;
    }
}

void RememberMarkedValues(const char *text) {
    if (!text) return;
    static const char *const kMarkers[] = {"QXID=", "QXDID=", "DSID="};
    for (const char *m : kMarkers) {
        for (const char *at = strstr(text, m); at; at = strstr(at + 1, m)) {
            const char *v = at + strlen(m);
            const char *e = v;
            while (!EndsValue(*e)) ++e;
            QXLogAddSecret(v, (int)(e - v));
        }
    }
}
