// In-process reading of the self-upgrade's installer package with
// libarchive: the package file inside the downloaded zip, and the file
// tree of a deb (ar archive, data.tar.gz or .xz) or an rpm (its gzip or xz
// cpio payload). No outside program is run and nothing is written to disk:
// member bytes are handed back in memory.
//
// What is refused, whatever the caller wants: symbolic and hard links,
// devices, FIFOs and sockets; names that are absolute or hold a ".."
// component; a member larger than kMaxMemberBytes; members whose sizes
// together exceed kMaxPayloadBytes; more than kMaxArchiveMembers members in
// one archive; a package (or a deb's data member) larger than
// kMaxPackageBytes. A compressed payload (an rpm's cpio, a deb's data tar)
// is first decompressed into memory, at most kMaxUnpackedPayloadBytes, and
// its headers are walked with bounds before libarchive parses them: no
// header may declare a name or body longer than the bytes that remain, a
// cpio name is at most kMaxArchiveNameBytes, a tar long name at most
// kMaxArchiveNameBytes and a pax header at most kMaxPaxHeaderBytes; an xz
// stream's blocks are checked first (LZMA2 dictionary at most
// kMaxXzDictionaryBytes). The figures are stated in the README.
//
// Contract: every function answers false with a short reason in `why`
// when it refuses or cannot read; nothing here logs or throws.
#ifndef WEXL_TRUST_PACKAGE_ARCHIVE_H
#define WEXL_TRUST_PACKAGE_ARCHIVE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>

const uint64_t kMaxPackageBytes = 128ull * 1024 * 1024;
const uint64_t kMaxMemberBytes = 64ull * 1024 * 1024;
const uint64_t kMaxPayloadBytes = 192ull * 1024 * 1024;
const size_t kMaxArchiveMembers = 2048;
// The decompressed payload: member data up to kMaxPayloadBytes plus 16 MiB
// for headers, names and padding (8 KiB for each of kMaxArchiveMembers: a
// cpio header and name of at most 4206 bytes, a tar header, long name and
// padding in less).
const uint64_t kMaxUnpackedPayloadBytes = kMaxPayloadBytes + 16ull * 1024 * 1024;
const size_t kMaxArchiveNameBytes = 4096;
const size_t kMaxPaxHeaderBytes = 64 * 1024;
// An xz block's LZMA2 dictionary, reserved whole by the decoder: 64 MiB is
// what xz -9 uses (dpkg and rpm use less).
const uint64_t kMaxXzDictionaryBytes = 64ull * 1024 * 1024;

enum class PackageKind { Deb, Rpm };

// Reads the member called exactly `name` of the zip archive at `zipPath`
// (a regular-file member; any other members are passed over).
bool ReadZipMember(const std::string &zipPath, const std::string &name, std::string &out,
                   std::string &why);

// What to do with a regular-file member of the package's tree.
enum class MemberChoice { Keep, Skip, Refuse };

// Walks the file tree of `package` (the bytes of a deb or an rpm). Member
// names are normalised (a leading "./" and "." components removed) before
// anything else. Directories are passed over. For every regular file below
// `prefix` (e.g. "opt/wexllinux"), `choose` gets its path relative to the
// prefix and its size and answers: Keep (its bytes go into `kept` under that
// path), Skip, or Refuse (the whole package is refused). A regular file
// outside the prefix refuses the package.
bool ReadPackageTree(const std::string &package, PackageKind kind, const std::string &prefix,
                     const std::function<MemberChoice(const std::string &, uint64_t)> &choose,
                     std::map<std::string, std::string> &kept, std::string &why);

// A member name as the tree walk sees it: leading "./" and "." components
// and a trailing "/" removed. False for an empty, absolute or ".." name.
bool NormaliseMemberName(const std::string &name, std::string &out);

#endif  // WEXL_TRUST_PACKAGE_ARCHIVE_H
