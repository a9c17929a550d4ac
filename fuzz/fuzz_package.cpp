// Fuzz target: the installer package reader (libarchive on a deb's ar and
// tar, an rpm's cpio payload). Any bytes must be refused or yield only
// regular files below the prefix within their size bounds.
#include "trust/package_archive.h"

#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the kind, so one corpus serves both.
    const PackageKind kind = data[0] & 1 ? PackageKind::Rpm : PackageKind::Deb;
    const std::string package(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::map<std::string, std::string> kept;
    std::string why;
    auto keepAll = [](const std::string &path, uint64_t) {
        return path.empty() || path.find("..") != std::string::npos ? MemberChoice::Refuse
                                                                    : MemberChoice::Keep;
    };
    if (ReadPackageTree(package, kind, kind == PackageKind::Rpm ? "wexllinux" : "opt/wexllinux",
                        keepAll, kept, why)) {
        uint64_t total = 0;
        for (const auto &k : kept) {
            if (k.second.size() > kMaxMemberBytes) abort();
            total += k.second.size();
        }
        if (total > kMaxPayloadBytes) abort();
    }
    return 0;
}
