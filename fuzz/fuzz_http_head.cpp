// Fuzz target: the response head of the HTTP engine (finding its end, then
// the status line and header lines), as received from a gateway or proxy.
#include "gwclient/http_request.h"

#include <stddef.h>
#include <stdint.h>

#include <limits.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > INT_MAX / 2) return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    int terminator = 0;
    int end = QXHTTPRequester::find_head_end(bytes, (int)size, &terminator);
    // The whole input as a head too: a head without its terminator is what
    // a peer that stops early leaves.
    for (int length : {end, (int)size}) {
        if (length < 0) continue;
        std::vector<char> head(bytes, bytes + length);
        QXHTTPRequester requester;
        requester.parse_head(head.data(), length);
    }
    return 0;
}
