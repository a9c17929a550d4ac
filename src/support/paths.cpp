// Checks on relative paths from outside.
#include "support/paths.h"

#include <string.h>

// Goes one slash at a time; only a component of exactly two dots counts, so "..a", "a.." and empty
// components between two slashes all pass.
bool HasParentComponent(const char *path) {
    for (const char *p = path; p && *p;) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!slash) break;
        p = slash + 1;
    }
    return false;
}
