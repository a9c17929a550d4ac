// The package's signed statement: what the parser refuses, the signature
// made by the signing tool and checked with the installed certificate, and
// the package reader's member names and the archive headers it refuses.
#include "trust/signed_statement.h"

#include "common/home.h"
#include "common/signing.h"
#include "trust/package_archive.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

using namespace wexltest;

namespace {

// The parser accepts only a digest of exactly 64 lowercase hex characters, so this default passes,
// while 64 'A's or 63 'a's are refused in the table below.
const std::string kDigest(64, 'a');

// Size and digest are passed in as raw text, so the refusal cases can hand the parser malformed
// fields such as "03" or an uppercase digest exactly as written.
std::string FileLine(const std::string &path, const std::string &size = "3",
                     const std::string &digest = kDigest) {
    return "file " + size + " " + digest + " " + path + "\n";
}

// Gives the header line, the version line and then the file lines, with no signature line. Parser
// tests append one themselves, and the signing tool is given this text alone.
std::string Body(const std::string &files, const std::string &version = "9.1.4") {
    return "wexllinux-statement 1\nversion " + version + "\n" + files;
}

// Runs ParseStatement over the raw bytes and throws the Statement away. It copies the refusal
// reason out only when `why` is given.
bool Parses(const std::string &text, std::string *why = nullptr) {
    Statement s;
    std::string w;
    bool ok =
        ParseStatement(reinterpret_cast<const unsigned char *>(text.data()), text.size(), s, w);
    if (why) *why = w;
    return ok;
}

TEST(SignedStatement, ParserRefusesAnythingButTheFormat) {
    const std::string sig = "signature 00ff\n";
    // Two file lines and a signature of two hex bytes: this is the smallest statement that
    // exercises both the file list and the hex decoding.
    const std::string good = Body(FileLine("bin/wexllinux") + FileLine("cert/domain.crt")) + sig;
    Statement s;
    std::string why;
    ASSERT_TRUE(
        ParseStatement(reinterpret_cast<const unsigned char *>(good.data()), good.size(), s, why))
        << why;
    EXPECT_EQ(s.version, "9.1.4");
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].path, "bin/wexllinux");
    EXPECT_EQ(s.files[0].size, 3u);
    // The signature is read as hex pairs, so "00ff" becomes the bytes {0x00, 0xff}; an odd count
    // such as "0ff" is refused below.
    EXPECT_EQ(s.signature, (std::vector<unsigned char>{0x00, 0xff}));
    // The signed text is everything up to the signature line, ending with the newline of the last
    // file line, so that line is cut off exactly.
    EXPECT_EQ(s.signedText, good.substr(0, good.size() - sig.size()));
    // find matches whole paths only: "cert" is a prefix of "cert/domain.crt" yet finds nothing.
    EXPECT_NE(s.find("cert/domain.crt"), nullptr);
    EXPECT_EQ(s.find("cert"), nullptr);

    std::string many;
    // The loop runs kMaxStatementFiles + 1 times, one line past the limit, and the names f0, f1, …
    // are all distinct, so the refusal comes from the count and not from a repeated path.
    for (size_t i = 0; i <= kMaxStatementFiles; ++i) many += FileLine("f" + std::to_string(i));
    // Each case is a valid statement changed in one respect. "signature too long" uses 2 *
    // kMaxStatementSignature + 2 hex digits, which is kMaxStatementSignature + 1 bytes. "larger
    // than the bound" adds kMaxStatementBytes newlines to text that was already non-empty.
    const struct {
        const char *name;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"other header", "wexllinux-statement 2\nversion 9.1.4\n" + FileLine("a") + sig},
        {"no version", "wexllinux-statement 1\n" + FileLine("a") + sig},
        {"version with a letter", Body(FileLine("a"), "9.1a") + sig},
        {"version with two dots", Body(FileLine("a"), "9..1") + sig},
        {"version ending in a dot", Body(FileLine("a"), "9.1.") + sig},
        {"version too long", Body(FileLine("a"), "1" + std::string(40, '0')) + sig},
        {"no file", Body("") + sig},
        {"path climbing out", Body(FileLine("../x")) + sig},
        {"path climbing out below", Body(FileLine("bin/../../x")) + sig},
        {"absolute path", Body(FileLine("/bin/sh")) + sig},
        {"empty component", Body(FileLine("bin//x")) + sig},
        {"dot component", Body(FileLine("bin/./x")) + sig},
        {"trailing slash", Body(FileLine("bin/")) + sig},
        {"blank in the path", Body(FileLine("bin/a b")) + sig},
        {"path named twice", Body(FileLine("a") + FileLine("a")) + sig},
        {"size with a leading zero", Body(FileLine("a", "03")) + sig},
        {"size too long", Body(FileLine("a", "12345678901234567890")) + sig},
        {"uppercase digest", Body(FileLine("a", "3", std::string(64, 'A'))) + sig},
        {"short digest", Body(FileLine("a", "3", std::string(63, 'a'))) + sig},
        {"too many files", Body(many) + sig},
        {"no signature", Body(FileLine("a"))},
        {"empty signature", Body(FileLine("a")) + "signature \n"},
        {"odd signature", Body(FileLine("a")) + "signature 0ff\n"},
        {"signature too long", Body(FileLine("a")) + "signature " +
                                   std::string(2 * kMaxStatementSignature + 2, '0') + "\n"},
        {"text after the signature", Body(FileLine("a")) + sig + "file x\n"},
        {"signature without a line end", Body(FileLine("a")) + "signature 00ff"},
        {"carriage returns", "wexllinux-statement 1\r\nversion 9.1.4\r\n" + FileLine("a") + sig},
        {"NUL in a path", Body(FileLine(std::string("a\0b", 3))) + sig},
        {"larger than the bound",
         Body(FileLine("a")) + sig + std::string(kMaxStatementBytes, '\n')},
    };
    for (const auto &c : refused) {
        std::string why;
        EXPECT_FALSE(Parses(c.text, &why)) << c.name;
        // Every refusal must come with a reason, so a silent false fails the case.
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

// The signers are built once in SetUpTestSuite and shared through static members by every test in
// this suite; each test only reads them.
class SignedStatementSigning : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_shop = new SigningWorkshop();
        ASSERT_TRUE(s_shop->ok());
        // good and other are two keys under subjects with the same CN. stranger reuses good's key
        // under a subject naming someone else, so the key and the subject can each be tested
        // alone.
        s_good = s_shop->makeSigner("good", "/O=Quorvel/CN=Quorvel Launcher Signing");
        s_other = s_shop->makeSigner("other", "/CN=Quorvel Launcher Signing");
        s_stranger = s_shop->recertify(s_good, "stranger", "/CN=Someone Else");
        ASSERT_FALSE(s_good.cert.empty() || s_other.cert.empty() || s_stranger.cert.empty());
    }
    static void TearDownTestSuite() {
        delete s_shop;
        s_shop = nullptr;
    }
    // The signing tool's statement for `body`; empty when it refuses.
    static std::string Sign(const std::string &body, const Signer &signer) {
        // Every call reuses the same two paths in the workshop directory. Removing the old output
        // first means the file read below can only have come from this run.
        const std::string in = s_shop->dir() + "/body", out = s_shop->dir() + "/statement";
        WriteFile(in, body);
        unlink(out.c_str());
        std::string err;
        // A nonzero exit from the tool becomes an empty string, which the refusal checks at the
        // end of the test compare against.
        if (RunTool(
                {SigningTool(), "--key", signer.key, "--cert", signer.cert, "--statement", in, out},
                &err) != 0)
            return "";
        return ReadFile(out);
    }
    // The && stops at a parse failure, so the signature is checked only for a statement that
    // parsed. The certificate is passed as the contents of the file, not as its path.
    static bool Verifies(const std::string &text, const Signer &with) {
        Statement s;
        std::string why;
        return ParseStatement(reinterpret_cast<const unsigned char *>(text.data()), text.size(), s,
                              why) &&
               VerifyStatementSignature(s, ReadFile(with.cert), why);
    }

    static SigningWorkshop *s_shop;
    static Signer s_good, s_other, s_stranger;
};

SigningWorkshop *SignedStatementSigning::s_shop = nullptr;
Signer SignedStatementSigning::s_good, SignedStatementSigning::s_other,
    SignedStatementSigning::s_stranger;

TEST_F(SignedStatementSigning, OnlyTheInstalledSignersKeyVerifies) {
    const std::string body = Body(FileLine("bin/wexllinux") + FileLine("doc/wexllinux.json"));
    const std::string signedText = Sign(body, s_good);
    // The tool leaves the body byte for byte at the start of its output and appends only the
    // signature line.
    ASSERT_EQ(signedText.compare(0, body.size(), body), 0) << signedText;
    EXPECT_TRUE(Verifies(signedText, s_good));
    // Another key under the right subject, and the right key under another
    // subject, are both refused.
    EXPECT_FALSE(Verifies(signedText, s_other));
    EXPECT_FALSE(Verifies(signedText, s_stranger));
    // Any change to the signed text breaks the signature: the version, a
    // size, a digest, a path.
    for (const auto &change : std::vector<std::pair<std::string, std::string>>{
             {"version 9.1.4", "version 9.1.5"},
             {"file 3 ", "file 4 "},
             {"aaaa", "aaab"},
             {"doc/wexllinux.json", "doc/wexllinux.jsom"}}) {
        std::string changed = signedText;
        // Only the first occurrence is replaced. "aaaa" lands in the first file's digest, and
        // "file 3 " in the first file line.
        size_t at = changed.find(change.first);
        // An ASSERT here ends the test, so it cannot go on to check text that was never changed.
        ASSERT_NE(at, std::string::npos) << change.first;
        changed.replace(at, change.first.size(), change.second);
        EXPECT_FALSE(Verifies(changed, s_good)) << change.second;
    }
    // A statement made by the other signer verifies only with its own key.
    const std::string others = Sign(body, s_other);
    EXPECT_TRUE(Verifies(others, s_other));
    EXPECT_FALSE(Verifies(others, s_good));
    // The tool refuses a body that is not one, and a certificate whose
    // subject does not name the launcher's signer.
    EXPECT_EQ(Sign(Body(FileLine("../x")), s_good), "");
    // The stranger's key is the good one, so this refusal can come only from the certificate's
    // subject.
    EXPECT_EQ(Sign(body, s_stranger), "");
}

// A leading "./", a trailing slash, "." components and empty components are dropped. "./"
// normalises to the empty name and is accepted. Any ".." is refused, even "a/.." which would not
// leave the tree, and so are absolute names and the empty input.
TEST(PackageArchive, MemberNames) {
    const struct {
        const char *in;
        bool ok;
        const char *out;
    } cases[] = {
        {"./opt/wexllinux/bin/wexllinux", true, "opt/wexllinux/bin/wexllinux"},
        {"wexllinux/bin/", true, "wexllinux/bin"},
        {"./", true, ""},
        {"a/./b//c", true, "a/b/c"},
        {"/etc/passwd", false, ""},
        {"../x", false, ""},
        {"a/../../x", false, ""},
        {"a/..", false, ""},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(NormaliseMemberName(c.in, out), c.ok) << c.in;
        // The output is compared only for accepted names; for refused ones its contents are not
        // part of the contract.
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

// A cpio newc member: header, name padded to 4, data padded to 4. The name
// and data sizes in the header are the real ones unless given.
std::string CpioMember(const std::string &name, const std::string &data, uint32_t mode = 0100644,
                       const char *nameSize = nullptr, const char *fileSize = nullptr) {
    // The header is 6 magic characters plus 13 eight-digit hex fields, 110 bytes, plus the NUL
    // from snprintf. The name size counts the name's terminating NUL.
    char h[111];
    snprintf(h, sizeof h, "070701%08x%08x%08x%08x%08x%08x%08zx%08x%08x%08x%08x%08zx%08x", 1u, mode,
             0u, 0u, 1u, 0u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
    std::string out(h, 110);
    // In the newc layout the file size is the seventh field, at 6 + 6 * 8 = 54, and the name size
    // is the twelfth, at 6 + 11 * 8 = 94. The overrides replace exactly those eight digits.
    if (fileSize) out.replace(54, 8, fileSize);
    if (nameSize) out.replace(94, 8, nameSize);
    out += name + '\0';
    // Pads the header and name to a multiple of 4. Example: 110 + 17 + 1 = 128 for
    // "./wexllinux/bin/x" needs no padding, while 110 + 11 = 121 for the trailer gets 3 bytes.
    out.append((4 - out.size() % 4) % 4, '\0');
    out += data;
    // The 15-byte "launcher bytes\n" gets one byte of padding to reach 16.
    out.append((4 - data.size() % 4) % 4, '\0');
    return out;
}

std::string CpioArchive(const std::string &members) {
    // A member named TRAILER!!! with mode 0 ends the newc archive; leaving it off gives the
    // "without a trailer" case.
    return members + CpioMember("TRAILER!!!", "", 0);
}

// A ustar header with its checksum; `size` is the raw 12-byte field.
std::string TarHeader(const std::string &name, const std::string &size, char type = '0') {
    // Fields go at their ustar offsets: name at 0, mode at 100, uid at 108, gid at 116, size at
    // 124, mtime at 136, checksum at 148, type at 156, and "ustar\0" with version "00" at 257. The
    // name is written without truncation.
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000644");
    h.replace(108, 7, "0000000");
    h.replace(116, 7, "0000000");
    h.replace(124, 12, size);
    h.replace(136, 11, "00000000000");
    h[156] = type;
    h.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    // The checksum is summed with its own field counted as eight spaces. It is then written as six
    // octal digits and a NUL, and the eighth byte stays a space because only seven bytes are
    // replaced.
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char field[8];
    snprintf(field, sizeof field, "%06o", sum);
    h.replace(148, 7, std::string(field, 6) + '\0');
    return h;
}

// Gives 11 octal digits and a NUL, so 15 becomes "00000000017\0". A value needing 12 digits, such
// as 8 GiB (octal 1 followed by eleven zeros), fills all 12 bytes with no NUL.
std::string Octal12(uint64_t n) {
    char f[13];
    snprintf(f, sizeof f, "%011llo", (unsigned long long)n);
    return std::string(f, 12);
}

std::string TarMember(const std::string &name, const std::string &data, char type = '0') {
    std::string out = TarHeader(name, Octal12(data.size()), type) + data;
    // The body is padded to a whole 512-byte block: 15 bytes of data get 497 zeros.
    return out.append((512 - data.size() % 512) % 512, '\0');
}

std::string TarArchive(const std::string &members) {
    // Two zero blocks mark the end of the tar archive.
    return members + std::string(1024, '\0');
}

// A deb's ar archive holding only `data` as its data.tar.gz (libarchive
// reads a member that is not compressed as it stands).
std::string Deb(const std::string &data, const char *size = nullptr) {
    char h[61];
    // The 60-byte ar header holds a name of 16, mtime of 12, uid of 6, gid of 6, mode of 8 and a
    // decimal size of 10, then "`\n". After the 8-byte "!<arch>\n" the size field starts at 8 +
    // 48.
    snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "data.tar.gz", "0", "0", "0", "100644",
             data.size());
    std::string out = std::string("!<arch>\n") + std::string(h, 60);
    if (size) out.replace(8 + 48, 10, size);
    out += data;
    // ar members start on even offsets, so data of odd length gets one newline after it.
    if (data.size() % 2) out += '\n';
    return out;
}

// A tar holding ./opt/wexllinux/bin/x ("launcher bytes\n") compressed by
// xz -0 (one block, LZMA2 with a 256 KiB dictionary).
const char kTarXz[] =
    "fd377a585a0000016922de36020021010c0000008f98419ce027ff00785d00170bca678a1351915cdd93d8d8ab"
    "bf41eee99c492e6336401662d18839ea12d4ccd95b7aa4891ef17319b247e306dff4c71d9bc87f187dd81cdb0a"
    "fc0ccc127fe444a19ed6892c6c213605cb77e49715253a8200d2dc2ebe1d1930f5e4466821e2d43c685e3545a2"
    "7e434a7348b688a2184dd497a1debc2800c0340a8e0001900180500000a573b6623e300d8b020000000001595a";
const size_t kTarXzDictionaryByte = 16;  // after the stream header and 4 bytes of block header

// Turns each pair of hex digits into one byte and stops at the terminator. A lone last digit is
// dropped.
std::string FromHex(const char *hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out += (char)std::stoi(std::string(hex + i, 2), nullptr, 16);
    return out;
}

TEST(PackageArchive, HeadersAreWalkedWithBoundsFirst) {
    const std::string tarXz = FromHex(kTarXz);
    std::string hugeDictionary = tarXz;
    // 4 GiB, with the block header's CRC32 made to match: liblzma itself
    // would accept the header and reserve the dictionary.
    hugeDictionary[kTarXzDictionaryByte] = 40;
    hugeDictionary.replace(kTarXzDictionaryByte + 4, 4, "\xe6\xa0\x11\xb3");
    const std::string file = "launcher bytes\n";
    // Each pax record starts with its own total length: "29 path=opt/wexllinux/bin/ab\n" is 3 + 5
    // + 20 + 1 = 29 bytes, and the size record below is 3 + 5 + 10 + 1 = 19.
    const std::string pax = "29 path=opt/wexllinux/bin/ab\n";
    const std::string paxSize = "19 size=1073741824\n";
    const struct {
        const char *name;
        PackageKind kind;
        std::string package;
        const char *why;  // empty: read, with bin/x kept
    } cases[] = {
        {"cpio", PackageKind::Rpm, CpioArchive(CpioMember("./wexllinux/bin/x", file)), ""},
        {"tar", PackageKind::Deb, Deb(TarArchive(TarMember("./opt/wexllinux/bin/x", file))), ""},
        {"tar with a long name", PackageKind::Deb,
         Deb(TarArchive(TarMember("././@LongLink", "./opt/wexllinux/bin/x", 'L') +
                        TarMember("shortened", file))),
         ""},
        // The fuzz finding: libarchive would reserve the declared name size.
        {"cpio name of 4 GiB", PackageKind::Rpm,
         CpioArchive(CpioMember("./wexllinux/bin/x", file, 0100644, "fffffff0")),
         "cpio member name longer than its bound"},
        {"cpio name just past its bound", PackageKind::Rpm,
         CpioArchive(CpioMember("./wexllinux/bin/x", file, 0100644, "00001001")),
         "cpio member name longer than its bound"},
        {"cpio name past the end", PackageKind::Rpm,
         CpioMember("./wexllinux/bin/x", "", 0100644, "00000fff"),
         "cpio member name past the end of the payload"},
        {"cpio symbolic link target of 2 GiB", PackageKind::Rpm,
         CpioArchive(CpioMember("./wexllinux/bin/x", "t", 0120777, nullptr, "7fffffff")),
         "cpio member runs past the end of the payload"},
        {"cpio without a trailer", PackageKind::Rpm, CpioMember("./wexllinux/bin/x", file),
         "cpio header past the end of the payload"},
        {"odc cpio", PackageKind::Rpm, "070707" + CpioArchive("").substr(6),
         "payload is not a cpio newc archive"},
        {"tar body of 8 GiB", PackageKind::Deb,
         Deb(TarArchive(TarHeader("./opt/wexllinux/bin/x", Octal12(8ull << 30)) + file)),
         "tar member runs past the end of the payload"},
        {"tar body of 4 GiB in base-256", PackageKind::Deb,
         Deb(TarArchive(
             TarHeader("./opt/wexllinux/bin/x", std::string("\x80\0\0\0\0\0\0\1\0\0\0\0", 12)))),
         "tar member runs past the end of the payload"},
        {"tar negative size", PackageKind::Deb,
         Deb(TarArchive(
             TarHeader("./opt/wexllinux/bin/x", std::string("\xff", 1) + std::string(11, '\xff')))),
         "tar member size unreadable"},
        {"pax header of 1 GiB", PackageKind::Deb,
         Deb(TarArchive(TarHeader("pax", Octal12(1ull << 30), 'x') + pax)),
         "tar member runs past the end of the payload"},
        {"pax header past its bound", PackageKind::Deb,
         Deb(TarArchive(TarMember("pax", std::string(kMaxPaxHeaderBytes + 1, '\n'), 'x'))),
         "pax header longer than its bound"},
        {"pax size record", PackageKind::Deb,
         Deb(TarArchive(TarMember("pax", paxSize, 'x') + TarMember("./opt/wexllinux/bin/x", ""))),
         "pax header record refused: size"},
        {"long name past its bound", PackageKind::Deb,
         Deb(TarArchive(
             TarMember("././@LongLink", std::string(kMaxArchiveNameBytes + 1, 'a'), 'L'))),
         "tar long name longer than its bound"},
        {"tar symbolic link with a body", PackageKind::Deb,
         Deb(TarArchive(TarMember("./opt/wexllinux/bin/x", file, '2'))),
         "tar link, device, directory or FIFO with a body"},
        {"tar sparse member", PackageKind::Deb,
         Deb(TarArchive(TarMember("./opt/wexllinux/bin/x", file, 'S'))),
         "tar member type refused: S"},
        {"tar in xz", PackageKind::Deb, Deb(tarXz), ""},
        // The decoder would reserve the dictionary the block header names.
        {"xz dictionary of 4 GiB", PackageKind::Deb, Deb(hugeDictionary),
         "xz dictionary larger than its bound"},
        {"xz stream cut short", PackageKind::Deb, Deb(tarXz.substr(0, tarXz.size() - 4)),
         "xz stream malformed"},
        {"ar member of 9 GB", PackageKind::Deb,
         Deb(TarArchive(TarMember("./opt/wexllinux/bin/x", file)), "9999999999"),
         "deb member runs past the end of the package"},
    };
    // Every member is offered to the chooser with Keep, so any refusal comes from the reader's own
    // bounds and not from a choice.
    for (const auto &c : cases) {
        std::map<std::string, std::string> kept;
        std::string why;
        // The rpm payload is rooted at "wexllinux" and the deb's at "opt/wexllinux". Kept names
        // are relative to that root after normalising.
        const bool read = ReadPackageTree(
            c.package, c.kind, c.kind == PackageKind::Rpm ? "wexllinux" : "opt/wexllinux",
            [](const std::string &, uint64_t) { return MemberChoice::Keep; }, kept, why);
        if (*c.why) {
            EXPECT_FALSE(read) << c.name;
            EXPECT_EQ(why, c.why) << c.name;
            // A refused package leaves `kept` empty, even when members were read before the bad
            // header.
            EXPECT_TRUE(kept.empty()) << c.name;
        } else {
            EXPECT_TRUE(read) << c.name << ": " << why;
            // "./wexllinux/bin/x" under the root "wexllinux" is kept as "bin/x". In the long-name
            // case the name comes from the 'L' member, not from "shortened".
            EXPECT_EQ(kept["bin/x"], file) << c.name;
        }
    }
}

}  // namespace
