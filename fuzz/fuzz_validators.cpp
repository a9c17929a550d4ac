// Fuzz target: the validators kept beside a downloaded applet archive. The
// input is the side file as found on disk (beside an archive of 5 bytes) and,
// NUL-terminated, a header value checked as an entity tag and as a date.
// Whatever loads must store and load again unchanged.
#include "trust/download_validators.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// A private directory for the two files, removed when the process ends.
char g_dir[] = "/tmp/wexl-fuzz-validators-XXXXXX";

void RemoveDir() {
    for (const char *name : {"/a.jar", "/a.jar.wexl-validators"})
        unlink((std::string(g_dir) + name).c_str());
    rmdir(g_dir);
}

const std::string &Dir() {
    static std::string dir = [] {
        if (!mkdtemp(g_dir)) abort();
        atexit(RemoveDir);
        return std::string(g_dir);
    }();
    return dir;
}

std::string Text(const QXStr &s) {
    return s.c_str() ? s.c_str() : "";
}

void Put(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string value(reinterpret_cast<const char *>(data), size);
    QXValidEntityTag(value.c_str());
    QXValidModifiedDate(value.c_str());

    const std::string archive = Dir() + "/a.jar";
    Put(archive, reinterpret_cast<const uint8_t *>("12345"), 5);
    QXStr archivePath(archive.c_str()), side;
    if (!ValidatorsPath(archivePath, side)) return 0;
    Put(side.c_str(), data, size);
    QXValidators loaded;
    if (!LoadValidators(archivePath, loaded)) {
        if (!loaded.empty()) abort();  // a refused side file gives nothing
        return 0;
    }
    if (loaded.empty()) abort();
    if (!StoreValidators(archivePath, loaded)) abort();
    QXValidators again;
    if (!LoadValidators(archivePath, again) || Text(again.etag) != Text(loaded.etag) ||
        Text(again.lastModified) != Text(loaded.lastModified))
        abort();
    return 0;
}
