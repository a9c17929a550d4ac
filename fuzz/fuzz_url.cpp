// Fuzz target: parsing a gateway URL (QXURL), and re-parsing over an
// earlier text whose port carries over.
#include "gwclient/qxinet.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    QXURL url(text.c_str());
    size_t half = text.find('\n');
    if (half != std::string::npos) url.setText(text.c_str() + half + 1);
    url.setText("https://gateway.example:8443/dana/");
    url.setText(text.c_str());
    return 0;
}
