// The installer's unpacking: zip, ar (deb), tar and rpm/cpio read with
// libarchive from memory, with the member checks and size bounds that keep
// a hostile package from reaching anything but the caller's buffers.
#include "trust/package_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <memory>
#include <vector>

namespace {

struct ArchiveFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
typedef std::unique_ptr<struct archive, ArchiveFree> ArchivePtr;

bool Fail(std::string &why, const std::string &text) {
    why = text;
    return false;
}

// Only filters built into libarchive: a filter it would run as an outside
// program (ARCHIVE_WARN) must not be relied on.
bool AddBuiltInFilters(struct archive *a) {
    return archive_read_support_filter_gzip(a) == ARCHIVE_OK &&
           archive_read_support_filter_xz(a) == ARCHIVE_OK;
}

// Reads the current member's data, at most `limit` bytes; false when there
// is more or the data cannot be read.
bool ReadMemberData(struct archive *a, uint64_t limit, std::string &out) {
    out.clear();
    std::vector<char> buf(65536);
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) return true;
        if ((uint64_t)out.size() + (uint64_t)n > limit) return false;
        out.append(buf.data(), (size_t)n);
    }
}

bool IsRegular(struct archive_entry *e) {
    return archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e) &&
           !archive_entry_symlink(e) && archive_entry_nlink(e) <= 1;
}

bool IsDirectory(struct archive_entry *e) {
    return archive_entry_filetype(e) == AE_IFDIR && !archive_entry_hardlink(e) &&
           !archive_entry_symlink(e);
}

// The data member of a deb ("data.tar.gz" or "data.tar.xz") read from its
// ar archive; control members are passed over.
bool DebData(const std::string &deb, std::string &data, std::string &why) {
    ArchivePtr a(archive_read_new());
    if (!a || archive_read_support_format_ar(a.get()) != ARCHIVE_OK ||
        archive_read_open_memory(a.get(), deb.data(), deb.size()) != ARCHIVE_OK)
        return Fail(why, "not a deb package");
    struct archive_entry *e;
    size_t count = 0;
    for (;;) {
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return Fail(why, "deb package without data member");
        if (r != ARCHIVE_OK) return Fail(why, "deb package unreadable");
        if (++count > kMaxArchiveMembers) return Fail(why, "too many members");
        const char *name = archive_entry_pathname(e);
        std::string n = name ? name : "";
        if (n == "data.tar.gz" || n == "data.tar.xz") {
            if (!IsRegular(e) || !ReadMemberData(a.get(), kMaxPackageBytes, data))
                return Fail(why, "deb data member unreadable or larger than the package bound");
            return true;
        }
    }
}

}  // namespace

bool NormaliseMemberName(const std::string &name, std::string &out) {
    out.clear();
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return true;  // empty: the archive's root itself
}

bool ReadZipMember(const std::string &zipPath, const std::string &name, std::string &out,
                   std::string &why) {
    out.clear();
    ArchivePtr a(archive_read_new());
    if (!a || archive_read_support_format_zip(a.get()) != ARCHIVE_OK)
        return Fail(why, "no zip reader");
    // The zip is the private directory's own download; read as a regular file only.
    struct stat st;
    if (lstat(zipPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(why, "downloaded archive is not a regular file");
    if (archive_read_open_filename(a.get(), zipPath.c_str(), 65536) != ARCHIVE_OK)
        return Fail(why, "not a zip archive");
    struct archive_entry *e;
    size_t count = 0;
    for (;;) {
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return Fail(why, "zip archive without " + name);
        if (r != ARCHIVE_OK) return Fail(why, "zip archive unreadable");
        if (++count > kMaxArchiveMembers) return Fail(why, "too many members");
        const char *path = archive_entry_pathname(e);
        if (!path || name != path) continue;
        if (!IsRegular(e)) return Fail(why, name + " is not a regular file");
        if (archive_entry_size_is_set(e) && (uint64_t)archive_entry_size(e) > kMaxPackageBytes)
            return Fail(why, name + " is larger than the package bound");
        if (!ReadMemberData(a.get(), kMaxPackageBytes, out)) {
            out.clear();
            return Fail(why, name + " unreadable or larger than the package bound");
        }
        return true;
    }
}

bool ReadPackageTree(const std::string &package, PackageKind kind, const std::string &prefix,
                     const std::function<MemberChoice(const std::string &, uint64_t)> &choose,
                     std::map<std::string, std::string> &kept, std::string &why) {
    kept.clear();
    std::string debData;
    const std::string *source = &package;
    ArchivePtr a(archive_read_new());
    if (!a || !AddBuiltInFilters(a.get())) return Fail(why, "no archive reader");
    if (kind == PackageKind::Deb) {
        if (!DebData(package, debData, why)) return false;
        source = &debData;
        if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK)
            return Fail(why, "no tar reader");
    } else if (archive_read_support_filter_rpm(a.get()) != ARCHIVE_OK ||
               archive_read_support_format_cpio(a.get()) != ARCHIVE_OK) {
        return Fail(why, "no rpm reader");
    }
    if (archive_read_open_memory(a.get(), source->data(), source->size()) != ARCHIVE_OK)
        return Fail(why, "package payload unreadable");
    const std::string below = prefix + "/";
    uint64_t total = 0;
    size_t count = 0;
    struct archive_entry *e;
    for (;;) {
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return true;
        if (r != ARCHIVE_OK) return Fail(why, "package payload unreadable");
        if (++count > kMaxArchiveMembers) return Fail(why, "too many members");
        const char *raw = archive_entry_pathname(e);
        std::string name;
        if (!raw || !NormaliseMemberName(raw, name))
            return Fail(why, std::string("member name refused: ") + (raw ? raw : "(none)"));
        if (IsDirectory(e)) continue;
        if (!IsRegular(e))
            return Fail(why, "member is not a regular file (link, device or FIFO): " + name);
        if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0)
            return Fail(why, "member without a size: " + name);
        uint64_t size = (uint64_t)archive_entry_size(e);
        if (size > kMaxMemberBytes) return Fail(why, "member larger than its bound: " + name);
        total += size;
        if (total > kMaxPayloadBytes) return Fail(why, "package expands past its total bound");
        if (name.compare(0, below.size(), below) != 0)
            return Fail(why, "file outside the launcher tree: " + name);
        const std::string rel = name.substr(below.size());
        switch (choose(rel, size)) {
            case MemberChoice::Skip:
                break;
            case MemberChoice::Refuse:
                return Fail(why, "file refused: " + rel);
            case MemberChoice::Keep: {
                if (kept.count(rel)) return Fail(why, "file twice in the package: " + rel);
                std::string &bytes = kept[rel];
                if (!ReadMemberData(a.get(), size, bytes) || bytes.size() != size)
                    return Fail(why, "file unreadable or not of its stated size: " + rel);
                break;
            }
        }
    }
}
