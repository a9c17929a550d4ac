// The installer's unpacking: zip, ar (deb), tar and rpm/cpio read with
// libarchive from memory, with the member checks and size bounds that keep
// a hostile package from reaching anything but the caller's buffers.
#include "trust/package_archive.h"

#include "support/byte_cursor.h"

#include <archive.h>
#include <archive_entry.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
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

// Decompresses `in` (gzip or xz; behind an rpm's lead and headers when
// `rpm`) with libarchive's raw reader into `out`, at most
// kMaxUnpackedPayloadBytes: the format readers below then only ever see
// bytes that are all there, so no declared length can make them reserve
// more than the payload holds.
bool Decompress(const std::string &in, bool rpm, std::string &out, std::string &why) {
    out.clear();
    ArchivePtr a(archive_read_new());
    if (!a || !AddBuiltInFilters(a.get()) ||
        (rpm && archive_read_support_filter_rpm(a.get()) != ARCHIVE_OK) ||
        archive_read_support_format_raw(a.get()) != ARCHIVE_OK)
        return Fail(why, "no archive reader");
    struct archive_entry *e;
    if (archive_read_open_memory(a.get(), in.data(), in.size()) != ARCHIVE_OK ||
        archive_read_next_header(a.get(), &e) != ARCHIVE_OK)
        return Fail(why, "package payload unreadable");
    std::vector<char> buf(1024 * 1024);
    for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
        if (n < 0) return Fail(why, "package payload unreadable");
        if (n == 0) return true;
        if ((uint64_t)out.size() + (uint64_t)n > kMaxUnpackedPayloadBytes) {
            out.clear();
            return Fail(why, "package expands past its total bound");
        }
        out.append(buf.data(), (size_t)n);
    }
}

// `n` characters of hex digits (a cpio newc field); false on any other.
bool HexNumber(const unsigned char *p, size_t n, uint64_t &v) {
    v = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + d;  // at most 8 digits: no overflow
    }
    return true;
}

// Bytes that pad `n` to a multiple of `unit`.
uint64_t Padding(uint64_t n, uint64_t unit) {
    return (unit - n % unit) % unit;
}

const size_t kCpioHeaderBytes = 110;
const size_t kCpioNameSizeField = 94;  // namesize: the 12th of the 8-digit fields after the magic
const size_t kCpioFileSizeField = 54;  // filesize: the 7th

// Walks a cpio newc archive (what an rpm's payload is) header by header:
// every name at most kMaxArchiveNameBytes and within the bytes that
// remain, every body within them, up to the "TRAILER!!!" member.
bool CheckCpio(const std::string &payload, std::string &why) {
    ByteCursor c(reinterpret_cast<const unsigned char *>(payload.data()), payload.size());
    for (size_t headers = 0;; ++headers) {
        if (headers > kMaxArchiveMembers) return Fail(why, "too many members");
        const unsigned char *h;
        if (!c.take(kCpioHeaderBytes, h))
            return Fail(why, "cpio header past the end of the payload");
        if (memcmp(h, "070701", 6) != 0 && memcmp(h, "070702", 6) != 0)
            return Fail(why, "payload is not a cpio newc archive");
        for (size_t f = 6; f < kCpioHeaderBytes; f += 8) {
            uint64_t ignored;
            if (!HexNumber(h + f, 8, ignored))
                return Fail(why, "cpio header field not hexadecimal");
        }
        uint64_t nameSize = 0, fileSize = 0;
        HexNumber(h + kCpioNameSizeField, 8, nameSize);
        HexNumber(h + kCpioFileSizeField, 8, fileSize);
        if (nameSize == 0 || nameSize > kMaxArchiveNameBytes)
            return Fail(why, "cpio member name longer than its bound");
        const unsigned char *name;
        if (!c.take((size_t)nameSize, name) ||
            !c.skip((size_t)Padding(kCpioHeaderBytes + nameSize, 4)))
            return Fail(why, "cpio member name past the end of the payload");
        if (name[nameSize - 1] != '\0') return Fail(why, "cpio member name not terminated");
        if (nameSize == sizeof "TRAILER!!!" && memcmp(name, "TRAILER!!!", nameSize) == 0)
            return true;
        if (fileSize > c.left() || !c.skip((size_t)(fileSize + Padding(fileSize, 4))))
            return Fail(why, "cpio member runs past the end of the payload");
    }
}

const size_t kTarBlock = 512;
const size_t kTarSizeField = 124, kTarSizeBytes = 12, kTarTypeField = 156;

// A tar number field: octal digits after optional blanks (ending at the
// first other character, as libarchive reads it) or, with the high bit of
// the first byte set, a positive base-256 number. False for a negative or
// overlong one.
bool TarNumber(const unsigned char *p, size_t n, uint64_t &v) {
    v = 0;
    if (p[0] & 0x80) {
        if (p[0] & 0x40) return false;  // negative
        v = p[0] & 0x3f;
        for (size_t i = 1; i < n; ++i) {
            if (v >> 55) return false;
            v = (v << 8) | p[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    if (i < n && p[i] == '-') return false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v >> 60) return false;
        v = v * 8 + (p[i] - '0');
    }
    return true;
}

// The records of a pax header ("<length> <key>=<value>\n"): each within the
// header, none giving a member's size or sparse map, which would make the
// next body longer than its header says and the walk lose step.
bool CheckPaxRecords(ByteCursor body, std::string &why) {
    while (body.left() > 0) {
        const unsigned char *p = body.data();
        uint64_t length = 0;
        size_t i = 0;
        for (; i < body.left() && p[i] >= '0' && p[i] <= '9' && i < 8; ++i)
            length = length * 10 + (p[i] - '0');
        if (i == 0 || i >= body.left() || p[i] != ' ' || length <= i + 1 || length > body.left() ||
            p[length - 1] != '\n')
            return Fail(why, "pax header record malformed");
        const std::string record(reinterpret_cast<const char *>(p) + i + 1, (size_t)length - i - 2);
        const std::string key = record.substr(0, record.find('='));
        if (key == "size" || key.compare(0, 10, "GNU.sparse") == 0)
            return Fail(why, "pax header record refused: " + key);
        body.skip((size_t)length);
    }
    return true;
}

// Walks a tar archive (a deb's data member) header by header: every body
// within the bytes that remain, long names and pax headers within their
// bounds, up to a zero block or the end. Types whose body libarchive would
// not step over the same way (links, devices, directories and FIFOs with a
// size, sparse files, volume headers) are refused, so the walk stays in
// step with the reader that comes after it.
bool CheckTar(const std::string &payload, std::string &why) {
    static const unsigned char zero[kTarBlock] = {0};
    ByteCursor c(reinterpret_cast<const unsigned char *>(payload.data()), payload.size());
    for (size_t headers = 0; c.left() > 0; ++headers) {
        if (headers > 4 * kMaxArchiveMembers) return Fail(why, "too many members");
        const unsigned char *h;
        if (!c.take(kTarBlock, h)) return Fail(why, "tar header past the end of the payload");
        if (memcmp(h, zero, kTarBlock) == 0) return true;
        uint64_t size;
        if (!TarNumber(h + kTarSizeField, kTarSizeBytes, size))
            return Fail(why, "tar member size unreadable");
        if (size > c.left()) return Fail(why, "tar member runs past the end of the payload");
        const char type = (char)h[kTarTypeField];
        ByteCursor body;
        c.window(0, size, body);
        switch (type) {
            case '0':
            case '\0':
            case '7':
                break;
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
                if (size != 0) return Fail(why, "tar link, device, directory or FIFO with a body");
                break;
            case 'L':
            case 'K':
                if (size > kMaxArchiveNameBytes)
                    return Fail(why, "tar long name longer than its bound");
                break;
            case 'x':
            case 'g':
                if (size > kMaxPaxHeaderBytes) return Fail(why, "pax header longer than its bound");
                if (!CheckPaxRecords(body, why)) return false;
                break;
            default:
                return Fail(why, std::string("tar member type refused: ") + type);
        }
        if (!c.skip((size_t)size) ||
            !c.skip(std::min<uint64_t>(Padding(size, kTarBlock), c.left())))
            return Fail(why, "tar member runs past the end of the payload");
    }
    return true;
}

const char kArMagic[] = "!<arch>\n";
const size_t kArHeaderBytes = 60, kArSizeField = 48, kArSizeBytes = 10;

// Walks a deb's ar archive: every member's body within the bytes that
// remain (the GNU name table and BSD long names included, which libarchive
// reads whole).
bool CheckAr(const std::string &deb, std::string &why) {
    ByteCursor c(reinterpret_cast<const unsigned char *>(deb.data()), deb.size());
    const unsigned char *p;
    if (!c.take(sizeof kArMagic - 1, p) || memcmp(p, kArMagic, sizeof kArMagic - 1) != 0)
        return Fail(why, "not a deb package");
    for (size_t headers = 0; c.left() > 0; ++headers) {
        if (headers > kMaxArchiveMembers) return Fail(why, "too many members");
        if (!c.take(kArHeaderBytes, p) || memcmp(p + kArHeaderBytes - 2, "`\n", 2) != 0)
            return Fail(why, "deb member header malformed");
        uint64_t size = 0;
        size_t i = 0;
        while (i < kArSizeBytes && (p[kArSizeField + i] == ' ' || p[kArSizeField + i] == '\t')) ++i;
        for (; i < kArSizeBytes && p[kArSizeField + i] >= '0' && p[kArSizeField + i] <= '9'; ++i)
            size = size * 10 + (p[kArSizeField + i] - '0');  // at most 10 digits
        if (size > c.left() || !c.skip((size_t)size) ||
            !c.skip(std::min<uint64_t>(Padding(size, 2), c.left())))
            return Fail(why, "deb member runs past the end of the package");
    }
    return true;
}

// The data member of a deb ("data.tar.gz" or "data.tar.xz") read from its
// ar archive; control members are passed over.
bool DebData(const std::string &deb, std::string &data, std::string &why) {
    if (!CheckAr(deb, why)) return false;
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
    std::string debData, payload;
    if (kind == PackageKind::Deb) {
        if (!DebData(package, debData, why) || !Decompress(debData, false, payload, why) ||
            !CheckTar(payload, why))
            return false;
    } else if (!Decompress(package, true, payload, why) || !CheckCpio(payload, why)) {
        return false;
    }
    debData.clear();
    debData.shrink_to_fit();
    // The checked bytes, read as the one format they were checked as.
    ArchivePtr a(archive_read_new());
    if (!a || (kind == PackageKind::Deb ? archive_read_support_format_tar(a.get())
                                        : archive_read_support_format_cpio(a.get())) != ARCHIVE_OK)
        return Fail(why, "no archive reader");
    if (archive_read_open_memory(a.get(), payload.data(), payload.size()) != ARCHIVE_OK)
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
