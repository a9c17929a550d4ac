// Fuzz target: the launch page's APPLET tag and PARAM pairs (the page
// scanner of the gateway client).
#include "gwclient/qxclient.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    QXStr page(text.c_str());
    QXClient client;
    QXHash *result = nullptr;
    client.parseAppletTags(page, &result);
    return 0;
}
