// Fuzz target: the version file beside the launcher and the comparison of
// the installed version with the gateway's. The input's first line is
// written as the file; the rest is the gateway's version.
#include "launcher/cmdline.h"
#include "launcher/linuxapplauncher.h"
#include "trust/version.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // version.ini is read from the working directory: a private one.
    char dir[] = "/tmp/wexl-fuzz-version-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t cut = text.find('\n');
    std::string server = cut == std::string::npos ? "" : text.substr(cut + 1);
    FILE *f = fopen("version.ini", "w");
    if (!f) return 0;
    fwrite(data, 1, cut == std::string::npos ? size : cut + 1, f);
    fclose(f);
    static CmdLine cmd;
    static LinuxAppLaucher *launcher = new LinuxAppLaucher(false, &cmd);
    QXStr client;
    if (launcher->GetClientVersion(client)) qxCompareVersion(client.c_str(), server.c_str());
    qxCompareVersion(text.c_str(), server.c_str());
    qxCompareVersion(server.c_str(), text.c_str());
    return 0;
}
