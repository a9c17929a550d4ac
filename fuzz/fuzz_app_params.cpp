// Fuzz target: the launch page as queryAppParams reads it (PARAM pairs,
// Parameter1 clean-up with trimParameter1), and trimParameter1 on the raw
// bytes.
#include "gwclient/applet_scanner.h"
#include "gwclient/qxclient.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    QXClient client;
    client.setLocale("en_US");
    if (!client.responseBody.assign(text.c_str())) return 0;
    QXHash *table = nullptr;
    readAppParamsPage(client, QXStr("gateway.example"), QXStr("/dana/launch.cgi"), &table);
    QXStr value(text.c_str());
    trimParameter1(value);
    return 0;
}
