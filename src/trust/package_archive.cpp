// The installer's unpacking: zip, ar (deb), tar and rpm/cpio read with
// libarchive from memory, with the member checks and size bounds that keep
// a hostile package from reaching anything but the caller's buffers. Every
// length a package declares is checked here, with the byte cursor, before
// libarchive sees it: libarchive reserves a declared name or header size
// before it learns whether the bytes are there.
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

// Bytes that pad `n` to a multiple of `unit`.
uint64_t Padding(uint64_t n, uint64_t unit) {
    return (unit - n % unit) % unit;
}

// One layer of `in` undone with libarchive's raw reader and exactly the
// filter `code`, at most `limit` bytes out. The filter is set, not bid
// for: what it yields is never handed to another decoder, so a stream
// nested inside cannot start one (and reserve what its header declares)
// before it is checked. Only filters built into libarchive: one it would
// run as an outside program answers ARCHIVE_WARN and is refused.
bool Unwrap(const std::string &in, int code, uint64_t limit, std::string &out, std::string &why) {
    out.clear();
    ArchivePtr a(archive_read_new());
    if (!a || archive_read_support_format_raw(a.get()) != ARCHIVE_OK ||
        archive_read_append_filter(a.get(), code) != ARCHIVE_OK)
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
        if ((uint64_t)out.size() + (uint64_t)n > limit) {
            out.clear();
            return Fail(why, "package expands past its total bound");
        }
        out.append(buf.data(), (size_t)n);
    }
}

bool StartsWith(const std::string &s, const unsigned char *magic, size_t n) {
    return s.size() >= n && memcmp(s.data(), magic, n) == 0;
}

const unsigned char kRpmMagic[] = {0xed, 0xab, 0xee, 0xdb};
const unsigned char kGzipMagic[] = {0x1f, 0x8b};
const unsigned char kXzMagic[] = {0xfd, '7', 'z', 'X', 'Z', 0};
const size_t kXzHeaderBytes = 12;  // stream header and footer alike
const uint64_t kXzLzma2 = 0x21, kXzFirstBranchFilter = 0x03, kXzLastBranchFilter = 0x0b;

// An xz variable-length integer: 7 bits a byte, at most 9 bytes.
bool XzNumber(ByteCursor &c, uint64_t &v) {
    v = 0;
    for (unsigned i = 0; i < 9; ++i) {
        uint8_t b;
        if (!c.u8(b)) return false;
        v |= (uint64_t)(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return i == 0 || b != 0;
    }
    return false;
}

// One xz block header: only LZMA2 (with a dictionary of at most
// kMaxXzDictionaryBytes: the decoder reserves the whole dictionary the
// header names, up to 4 GiB) and the small delta and branch filters.
bool CheckXzBlockHeader(const ByteCursor &block, std::string &why) {
    ByteCursor h = block;
    uint8_t sizeByte, flags;
    if (!h.u8(sizeByte) || sizeByte == 0 || !block.window(0, (sizeByte + 1u) * 4u, h) ||
        !h.skip(1) || !h.u8(flags))
        return Fail(why, "xz block header malformed");
    uint64_t ignored;
    if (((flags & 0x40) && !XzNumber(h, ignored)) || ((flags & 0x80) && !XzNumber(h, ignored)))
        return Fail(why, "xz block header malformed");
    for (unsigned i = 0; i <= (flags & 3u); ++i) {
        uint64_t id, propsSize;
        const unsigned char *props;
        if (!XzNumber(h, id) || !XzNumber(h, propsSize) || propsSize > h.left() ||
            !h.take((size_t)propsSize, props))
            return Fail(why, "xz block header malformed");
        if (id == kXzLzma2) {
            if (propsSize != 1 || props[0] > 40) return Fail(why, "xz block header malformed");
            const uint64_t dict =
                props[0] == 40 ? 0xffffffffull : (2ull | (props[0] & 1)) << (props[0] / 2 + 11);
            if (dict > kMaxXzDictionaryBytes)
                return Fail(why, "xz dictionary larger than its bound");
        } else if (id < kXzFirstBranchFilter || id > kXzLastBranchFilter) {
            return Fail(why, "xz filter refused");
        }
    }
    return true;
}

// Every block header of every stream of an xz file, found as xz lays them
// out: from each stream's footer to its index, whose records give the
// blocks' sizes, back to the stream header.
bool CheckXz(const std::string &in, std::string &why) {
    const ByteCursor whole(reinterpret_cast<const unsigned char *>(in.data()), in.size());
    uint64_t end = in.size();
    for (size_t streams = 0;; ++streams) {
        while (end >= 4 && memcmp(in.data() + end - 4, "\0\0\0\0", 4) == 0) end -= 4;
        if (end == 0 && streams > 0) return true;
        if (streams >= kMaxArchiveMembers || end % 4 != 0 || end < 2 * kXzHeaderBytes)
            return Fail(why, "xz stream malformed");
        ByteCursor footer, index;
        uint32_t backward;
        whole.window(end - kXzHeaderBytes, kXzHeaderBytes, footer);
        if (memcmp(footer.data() + 10, "YZ", 2) != 0 || !footer.skip(4) || !footer.u32(backward))
            return Fail(why, "xz stream malformed");
        const uint64_t indexSize = ((uint64_t)backward + 1) * 4;
        if (indexSize > end - 2 * kXzHeaderBytes) return Fail(why, "xz stream malformed");
        const uint64_t indexAt = end - kXzHeaderBytes - indexSize;
        whole.window(indexAt, indexSize, index);
        uint8_t indicator;
        uint64_t records;
        if (!index.u8(indicator) || indicator != 0 || !XzNumber(index, records))
            return Fail(why, "xz index malformed");
        std::vector<uint64_t> blocks;
        uint64_t blockBytes = 0;
        for (uint64_t r = 0; r < records; ++r) {
            uint64_t unpadded, uncompressed;
            if (!XzNumber(index, unpadded) || !XzNumber(index, uncompressed) || unpadded == 0 ||
                unpadded > indexAt)
                return Fail(why, "xz index malformed");
            blocks.push_back(unpadded + Padding(unpadded, 4));
            blockBytes += blocks.back();
            if (blockBytes > indexAt) return Fail(why, "xz index malformed");
        }
        if (blockBytes + kXzHeaderBytes > indexAt) return Fail(why, "xz stream malformed");
        const uint64_t streamAt = indexAt - blockBytes - kXzHeaderBytes;
        if (memcmp(in.data() + streamAt, kXzMagic, sizeof kXzMagic) != 0)
            return Fail(why, "xz stream malformed");
        uint64_t at = streamAt + kXzHeaderBytes;
        for (uint64_t size : blocks) {
            ByteCursor block;
            whole.window(at, size, block);
            if (!CheckXzBlockHeader(block, why)) return false;
            at += size;
        }
        end = streamAt;
    }
}

// A payload's compression undone: gzip, or xz once its block headers are
// checked; bytes that are neither are the payload as they stand. At most
// kMaxUnpackedPayloadBytes out, so the format readers after it only ever
// see bytes that are all there, and no declared length can make them
// reserve more than the payload holds.
bool Decompress(const std::string &in, std::string &out, std::string &why) {
    if (StartsWith(in, kGzipMagic, sizeof kGzipMagic))
        return Unwrap(in, ARCHIVE_FILTER_GZIP, kMaxUnpackedPayloadBytes, out, why);
    if (StartsWith(in, kXzMagic, sizeof kXzMagic))
        return CheckXz(in, why) &&
               Unwrap(in, ARCHIVE_FILTER_XZ, kMaxUnpackedPayloadBytes, out, why);
    if (in.size() > kMaxUnpackedPayloadBytes)
        return Fail(why, "package expands past its total bound");
    out = in;
    return true;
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
    std::string wrapped, payload;
    if (kind == PackageKind::Deb) {
        if (!DebData(package, wrapped, why) || !Decompress(wrapped, payload, why) ||
            !CheckTar(payload, why))
            return false;
    } else {
        // The rpm's lead and headers taken off first: its payload is
        // decompressed on its own like a deb's data member.
        if (StartsWith(package, kRpmMagic, sizeof kRpmMagic)) {
            if (!Unwrap(package, ARCHIVE_FILTER_RPM, kMaxPackageBytes, wrapped, why)) return false;
        } else {
            wrapped = package;
        }
        if (!Decompress(wrapped, payload, why) || !CheckCpio(payload, why)) return false;
    }
    wrapped.clear();
    wrapped.shrink_to_fit();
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
