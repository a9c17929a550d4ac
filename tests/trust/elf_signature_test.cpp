// The executable signature check: the section reader on crafted, truncated
// and corrupted files; the digest against sections dumped by objcopy; and
// verification of the real launcher signed by the project's signing tool
// under good, wrong and unusable certificates.
#include "trust/elf_signature.h"

#include "common/home.h"
#include "common/log_capture.h"
#include "common/paths.h"
#include "common/signing.h"

#include <openssl/evp.h>

#include <string.h>

#include <random>

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

// Raw file bytes, as they are read and changed in these tests.
typedef std::vector<unsigned char> Bytes;

// Writes value little-endian in width bytes starting at at. For example, Put(b, 0x3c, 5, 2) writes
// 05 00. There is no bounds check, so callers keep at + width within b.
void Put(Bytes &b, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = (unsigned char)(value >> (8 * i));
}

// A minimal little-endian ELF-64 file: header, the given sections' bytes,
// the name section, then the section table (null entry, the sections, the
// name section, which e_shstrndx names).
struct CraftedElf {
    Bytes bytes;
    size_t tableOffset = 0;
    size_t nameSectionOffset = 0;
    size_t nameSectionSize = 0;
    int count = 0;  // table entries
    // Offset of table entry i. Each ELF-64 section header is 64 bytes.
    size_t entry(int i) const { return tableOffset + 64 * (size_t)i; }
};

// Builds the file described above. With three sections the table has five entries: a null entry,
// the three sections, and .shstrtab last.
CraftedElf MakeElf(const std::vector<std::pair<std::string, std::string>> &sections) {
    CraftedElf e;
    Bytes &b = e.bytes;
    b.assign(64, 0);
    // ELF magic, then class 2 (64-bit), data 1 (little-endian) and version 1. The remaining header
    // bytes stay zero until the table fields are filled in below.
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    memcpy(b.data(), ident, sizeof ident);
    std::vector<size_t> offsets;
    // Section contents follow the header back to back, with no alignment.
    for (const auto &s : sections) {
        offsets.push_back(b.size());
        b.insert(b.end(), s.second.begin(), s.second.end());
    }
    // The name table starts with a NUL, so name offset 0, used by the null entry, is the empty
    // name.
    std::string names(1, '\0');
    std::vector<size_t> nameAt;
    for (const auto &s : sections) {
        nameAt.push_back(names.size());
        names += s.first + '\0';
    }
    size_t shstrtabName = names.size();
    names += std::string(".shstrtab") + '\0';
    e.nameSectionOffset = b.size();
    e.nameSectionSize = names.size();
    b.insert(b.end(), names.begin(), names.end());
    while (b.size() % 8) b.push_back(0);
    e.tableOffset = b.size();
    e.count = (int)sections.size() + 2;
    b.resize(b.size() + 64 * (size_t)e.count, 0);
    for (size_t i = 0; i < sections.size(); ++i) {
        size_t at = e.entry((int)i + 1);
        // ELF64 section header fields: sh_name at +0, sh_type at +4, sh_offset at +24, sh_size at
        // +32.
        Put(b, at, nameAt[i], 4);
        Put(b, at + 4, 1, 4);  // SHT_PROGBITS
        Put(b, at + 24, offsets[i], 8);
        Put(b, at + 32, sections[i].second.size(), 8);
    }
    size_t last = e.entry(e.count - 1);
    Put(b, last, shstrtabName, 4);
    Put(b, last + 4, 3, 4);  // SHT_STRTAB
    Put(b, last + 24, e.nameSectionOffset, 8);
    Put(b, last + 32, e.nameSectionSize, 8);
    // Header fields: e_shoff at 0x28, e_shentsize at 0x3a (64), e_shnum at 0x3c and e_shstrndx at
    // 0x3e. The last points at the final entry.
    Put(b, 0x28, e.tableOffset, 8);
    Put(b, 0x3a, 64, 2);
    Put(b, 0x3c, (uint64_t)e.count, 2);
    Put(b, 0x3e, (uint64_t)e.count - 1, 2);
    return e;
}

// Parses a whole buffer, keeping each section's offset and size by name, with the reason for any
// refusal in why.
bool Parse(const Bytes &b, std::map<std::string, ElfSectionRef> &out, std::string &why) {
    return ParseElfSections(b.data(), b.size(), out, why);
}

TEST(ElfReader, CraftedHeaders) {
    // .data appears twice, so the reader's rule for duplicate names can be checked after the
    // cases.
    const CraftedElf base = MakeElf({{".text", "TEXT"}, {".data", "DATA1"}, {".data", "DATA2"}});
    const size_t textEntry = base.entry(1);
    const size_t nameEntry = base.entry(base.count - 1);
    struct Case {
        const char *name;
        std::function<void(Bytes &)> mutate;
        bool accepted;
    } cases[] = {
        {"well formed", [](Bytes &) {}, true},
        {"shorter than a header", [](Bytes &b) { b.resize(63); }, false},
        {"bad magic", [](Bytes &b) { b[1] = 'X'; }, false},
        {"32-bit class", [](Bytes &b) { b[4] = 1; }, false},
        {"big-endian", [](Bytes &b) { b[5] = 2; }, false},
        {"entry size 56", [](Bytes &b) { Put(b, 0x3a, 56, 2); }, false},
        {"entry size 128", [](Bytes &b) { Put(b, 0x3a, 128, 2); }, false},
        {"table beyond the end", [](Bytes &b) { Put(b, 0x28, b.size(), 8); }, false},
        {"table offset wraps", [](Bytes &b) { Put(b, 0x28, ~(uint64_t)0 - 63, 8); }, false},
        {"too many entries", [&](Bytes &b) { Put(b, 0x3c, base.count + 1, 2); }, false},
        {"no entries", [](Bytes &b) { Put(b, 0x3c, 0, 2); }, false},
        {"name index = count", [&](Bytes &b) { Put(b, 0x3e, base.count, 2); }, false},
        {"name index 0xffff", [](Bytes &b) { Put(b, 0x3e, 0xffff, 2); }, false},
        {"name offset past the names", [&](Bytes &b) { Put(b, textEntry, 100000, 4); }, false},
        {"name offset at the end of the names",
         [&](Bytes &b) { Put(b, textEntry, base.nameSectionSize, 4); }, false},
        {"last name not terminated",
         [&](Bytes &b) { Put(b, nameEntry + 32, base.nameSectionSize - 1, 8); }, false},
        {"names beyond the end", [&](Bytes &b) { Put(b, nameEntry + 24, b.size(), 8); }, false},
        {"names of type NOBITS", [&](Bytes &b) { Put(b, nameEntry + 4, 8, 4); }, false},
        {"section beyond the end", [&](Bytes &b) { Put(b, textEntry + 24, b.size() - 2, 8); },
         false},
        {"section size wraps", [&](Bytes &b) { Put(b, textEntry + 32, ~(uint64_t)0, 8); }, false},
        {"NOBITS section beyond the end",
         [&](Bytes &b) {
             Put(b, textEntry + 4, 8, 4);
             // Type 8 (NOBITS) with a 1 GiB size is accepted, because such a section occupies no
             // bytes of the file.
             Put(b, textEntry + 32, 1u << 30, 8);
         },
         true},
    };
    // Each case changes its own copy of the well-formed base.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = base.bytes;
        c.mutate(b);
        std::map<std::string, ElfSectionRef> sections;
        std::string why;
        bool ok = Parse(b, sections, why);
        EXPECT_EQ(ok, c.accepted) << why;
        // A refusal must give a reason and leave no partial map.
        if (!ok) {
            EXPECT_FALSE(why.empty());
            EXPECT_TRUE(sections.empty());
        }
    }
    // The first of two equal names counts; a NOBITS section holds no bytes.
    std::map<std::string, ElfSectionRef> sections;
    std::string why;
    ASSERT_TRUE(Parse(base.bytes, sections, why));
    ASSERT_EQ(sections.count(".data"), 1u);
    EXPECT_EQ(std::string((const char *)base.bytes.data() + sections[".data"].offset,
                          sections[".data"].size),
              "DATA1");
    EXPECT_EQ(sections[".text"].size, 4u);
    Bytes nobits = base.bytes;
    Put(nobits, textEntry + 4, 8, 4);
    // The map from the earlier parse is reused. Only the .text entry is checked afterwards.
    ASSERT_TRUE(Parse(nobits, sections, why));
    EXPECT_EQ(sections[".text"].size, 0u);
}

// Every view the reader accepts lies inside the buffer, whatever bytes of
// the header and the table are corrupted.
TEST(ElfReader, CorruptedHeadersStayInBounds) {
    const CraftedElf base = MakeElf({{".text", "TEXTTEXT"}, {".rodata", "R"}, {".data", "D"}});
    // A fixed seed makes every run try the same corruptions.
    std::mt19937 random(1234);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes b = base.bytes;
        // One to four random bytes are overwritten, each in the header or in the section table.
        int flips = 1 + (int)(random() % 4);
        for (int i = 0; i < flips; ++i) {
            size_t region = random() % 2;
            size_t at = region == 0 ? random() % 64
                                    : base.tableOffset + random() % (64 * (size_t)base.count);
            b[at] = (unsigned char)random();
        }
        // In one round out of eight the buffer is also cut to a random shorter length.
        if (random() % 8 == 0) b.resize(random() % b.size());
        std::map<std::string, ElfSectionRef> sections;
        std::string why;
        if (!Parse(b, sections, why)) continue;
        ++accepted;
        for (const auto &s : sections) {
            ASSERT_LE(s.second.offset, b.size()) << s.first;
            // Written as size ≤ length − offset rather than offset + size ≤ length, so a huge size
            // cannot wrap the sum.
            ASSERT_LE(s.second.size, b.size() - s.second.offset) << s.first;
        }
    }
    // At least some corrupted inputs must be accepted, otherwise the bounds checks above never
    // ran.
    EXPECT_GT(accepted, 0);
}

// Lowercase hex, two digits per byte.
std::string Hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// good and other have separate keys under the same subject. ec has an elliptic-curve key.
// wrongName and longName recertify good's key, one with a different common name and one with extra
// attributes before the same common name. The unsigned copy is the launcher without debug
// sections; it is signed once with good and once with other.
class ElfSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_shop = new SigningWorkshop();
        ASSERT_TRUE(s_shop->ok());
        s_good = s_shop->makeSigner("good", "/CN=Quorvel Launcher Signing");
        s_other = s_shop->makeSigner("other", "/CN=Quorvel Launcher Signing");
        s_ec = s_shop->makeSigner("ec", "/CN=Quorvel Launcher Signing", "ec");
        s_wrongName = s_shop->recertify(s_good, "wrongname", "/CN=Quorvel Launcher Signer");
        s_longName = s_shop->recertify(s_good, "longname",
                                       "/C=DE/O=Quorvel GmbH/CN=Quorvel Launcher Signing");
        ASSERT_FALSE(s_good.cert.empty() || s_other.cert.empty() || s_ec.cert.empty() ||
                     s_wrongName.cert.empty() || s_longName.cert.empty())
            << s_shop->error();
        s_unsigned = s_shop->dir() + "/unsigned";
        ASSERT_EQ(RunTool({"/usr/bin/objcopy", "--strip-debug", LauncherBinary(), s_unsigned}), 0);
        s_signed = s_shop->dir() + "/signed";
        ASSERT_EQ(s_shop->sign(s_unsigned, s_signed, s_good), 0) << s_shop->error();
        s_otherSigned = s_shop->dir() + "/other-signed";
        ASSERT_EQ(s_shop->sign(s_unsigned, s_otherSigned, s_other), 0) << s_shop->error();
    }
    static void TearDownTestSuite() {
        delete s_shop;
        s_shop = nullptr;
    }

    // A copy of the signed executable with one byte of `section` changed.
    static std::string WithChangedByte(const std::string &source, const char *section,
                                       const std::string &name) {
        Bytes b;
        std::string text = ReadFile(source);
        b.assign(text.begin(), text.end());
        std::map<std::string, ElfSectionRef> sections;
        std::string why;
        EXPECT_TRUE(ParseElfSections(b.data(), b.size(), sections, why)) << why;
        EXPECT_GT(sections[section].size, 16u) << section;
        b[sections[section].offset + sections[section].size / 2] ^= 0x5a;
        std::string path = s_shop->dir() + "/" + name;
        WriteFile(path, std::string(b.begin(), b.end()));
        return path;
    }

    static SigningWorkshop *s_shop;
    static Signer s_good, s_other, s_ec, s_wrongName, s_longName;
    static std::string s_unsigned, s_signed, s_otherSigned;
};

SigningWorkshop *ElfSignatureTest::s_shop = nullptr;
Signer ElfSignatureTest::s_good, ElfSignatureTest::s_other, ElfSignatureTest::s_ec,
    ElfSignatureTest::s_wrongName, ElfSignatureTest::s_longName;
std::string ElfSignatureTest::s_unsigned, ElfSignatureTest::s_signed,
    ElfSignatureTest::s_otherSigned;

// The digest is SHA-1 over the hashed sections in their fixed order, as
// objcopy dumps them.
TEST_F(ElfSignatureTest, DigestCoversTheHashedSectionsInOrder) {
    // Builds the expected SHA-1 by feeding each dumped section in kHashedSections order. It must
    // equal what hashLib computes from the file itself.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr), 1);
    int dumped = 0;
    for (size_t i = 0; i < kHashedSectionCount; ++i) {
        std::string dump = s_shop->dir() + "/dump" + kHashedSections[i];
        std::string err;
        // Sections the file lacks (.ctors, .dtors here) make objcopy fail.
        if (RunTool(
                {"/usr/bin/objcopy", "--dump-section", std::string(kHashedSections[i]) + "=" + dump,
                 s_signed, s_shop->dir() + "/dump-out"},
                &err) != 0)
            continue;
        std::string content = ReadFile(dump);
        EVP_DigestUpdate(md.get(), content.data(), content.size());
        ++dumped;
    }
    // At least eight of the listed sections must exist, so the comparison covers real content.
    EXPECT_GE(dumped, 8);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(md.get(), out, &n), 1);
    ElfCodeSign reader;
    EXPECT_EQ(Hex(reader.hashLib(s_signed.c_str())), Hex(Bytes(out, out + n)));
    // Signing changes no hashed section.
    ElfCodeSign unsignedReader;
    // The unsigned file gives the same digest, so adding the signature section leaves every hashed
    // section unchanged.
    EXPECT_EQ(Hex(unsignedReader.hashLib(s_unsigned.c_str())), Hex(Bytes(out, out + n)));
}

TEST_F(ElfSignatureTest, Verification) {
    std::string emptySig = s_shop->dir() + "/empty-sig";
    std::string emptyFile = s_shop->dir() + "/empty";
    WriteFile(emptyFile, "");
    // A copy of the unsigned file with an empty .lsesig section added.
    ASSERT_EQ(RunTool({"/usr/bin/objcopy", "--add-section", ".lsesig=" + emptyFile, s_unsigned,
                       emptySig}),
              0);
    std::string derCert = s_shop->dir() + "/good.der";
    // The good certificate in DER form, which the verifier must refuse to read.
    ASSERT_EQ(RunTool({"/usr/bin/openssl", "x509", "-in", s_good.cert, "-outform", "DER", "-out",
                       derCert}),
              0);
    std::string otherText = WithChangedByte(s_signed, ".text", "text-changed");
    std::string otherData = WithChangedByte(s_signed, ".rodata", "rodata-changed");
    std::string comment = WithChangedByte(s_signed, ".comment", "comment-changed");
    std::string symtab = WithChangedByte(s_signed, ".symtab", "symtab-changed");
    std::string badSig = WithChangedByte(s_signed, ".lsesig", "signature-changed");
    struct Case {
        const char *name;
        std::string exe, cert;
        bool accepted;
        const char *line;
    } cases[] = {
        {"signed", s_signed, s_good.cert, true, "signature successfully verified"},
        {"signer name after other attributes", s_signed, s_longName.cert, true,
         "signature successfully verified"},
        {"changed .comment", comment, s_good.cert, true, "signature successfully verified"},
        {"changed .symtab", symtab, s_good.cert, true, "signature successfully verified"},
        {"unsigned", s_unsigned, s_good.cert, false, "signature section is missing or empty"},
        {"empty signature section", emptySig, s_good.cert, false,
         "signature section is missing or empty"},
        {"changed .text", otherText, s_good.cert, false, "Signature verification failed"},
        {"changed .rodata", otherData, s_good.cert, false, "Signature verification failed"},
        {"changed signature", badSig, s_good.cert, false, "Signature verification failed"},
        {"signed by another key", s_otherSigned, s_good.cert, false,
         "Signature verification failed"},
        {"wrong signer name", s_signed, s_wrongName.cert, false, "Common Name Mismatch"},
        {"elliptic-curve key", s_signed, s_ec.cert, false, "fetch rsa pub key failed"},
        {"DER certificate", s_signed, derCert, false, "PEM read failed"},
        {"no certificate", s_signed, s_shop->dir() + "/none.crt", false, "file open failed"},
        {"no executable", s_shop->dir() + "/none", s_good.cert, false, "Elf section read failed"},
        {"not an ELF file", s_good.cert, s_good.cert, false, "Elf section read failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Collects the log lines of this single call. Each case expects its own line plus the
        // function's entry line.
        LogCapture log;
        Bytes verified;
        EXPECT_EQ(VerifyFileSignature(c.exe.c_str(), c.cert.c_str(), &verified), c.accepted);
        std::string text = log.text();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find("Wexl::Utils.info VerifyFileiSignature."), std::string::npos) << text;
        if (c.accepted) {
            std::string onDisk = ReadFile(c.exe);
            // On success, verified holds exactly the bytes of the file on disk. On refusal it
            // stays empty.
            EXPECT_TRUE(verified == Bytes(onDisk.begin(), onDisk.end()));
            EXPECT_EQ(text.find("Signature verification failed"), std::string::npos);
        } else {
            EXPECT_TRUE(verified.empty());
            EXPECT_EQ(text.find("signature successfully verified"), std::string::npos);
        }
    }
}

// Every truncation of a signed executable is refused as unreadable (the
// section table lies at the end), never read past its end.
TEST_F(ElfSignatureTest, TruncatedExecutables) {
    std::string whole = ReadFile(s_signed);
    ASSERT_GT(whole.size(), 4096u);
    std::string cut = s_shop->dir() + "/cut";
    // Besides a few short lengths and the half, the loop steps back 7 bytes at a time from size −
    // 1 while n > size − 700. That is 100 lengths, each of which cuts into the section table at
    // the end.
    std::vector<size_t> lengths = {0, 1, 63, 64, 65, whole.size() / 2};
    for (size_t n = whole.size() - 1; n + 700 > whole.size(); n -= 7) lengths.push_back(n);
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        WriteFile(cut, whole.substr(0, n));
        ElfCodeSign reader;
        // readElf reports 1 for every truncated file. Reading a section and hashing then both give
        // nothing.
        EXPECT_EQ(reader.readElf(cut.c_str()), 1);
        EXPECT_TRUE(reader.readSection(".text", cut.c_str()).empty());
        EXPECT_TRUE(reader.hashLib(cut.c_str()).empty());
    }
}

TEST_F(ElfSignatureTest, SigningToolRefusesMismatchedKeyAndReplacesSignature) {
    // Other's key paired with good's certificate. The signing tool must refuse this and write no
    // output.
    Signer mixed{s_other.key, s_good.cert};
    std::string out = s_shop->dir() + "/mixed";
    EXPECT_NE(s_shop->sign(s_unsigned, out, mixed), 0);
    EXPECT_FALSE(FileExists(out));
    // Signing a signed file again with another key leaves one signature, the new one.
    std::string resigned = s_shop->dir() + "/resigned";
    ASSERT_EQ(s_shop->sign(s_signed, resigned, s_other), 0) << s_shop->error();
    EXPECT_TRUE(VerifyFileSignature(resigned.c_str(), s_other.cert.c_str()));
    EXPECT_FALSE(VerifyFileSignature(resigned.c_str(), s_good.cert.c_str()));
    std::string err;
    // readelf's section list comes back in err. .lsesig may occur in it only once.
    RunTool({"/usr/bin/readelf", "-S", "-W", resigned}, &err);
    size_t first = err.find(".lsesig");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(err.find(".lsesig", first + 1), std::string::npos) << err;
}

}  // namespace
