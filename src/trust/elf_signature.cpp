// Reading the section table of an ELF-64 executable with a bounded cursor,
// the SHA-1 digest over its code and data sections, and the check of the
// RSA signature in its ".lsesig" section against a signer certificate.
#include "trust/elf_signature.h"

#include "support/byte_cursor.h"
#include "support/fdio.h"
#include "support/log.h"
#include "trust/openssl_handles.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

const char kExpectedSignerName[] = "CN=Quorvel Launcher Signing";
const char kSignatureSectionName[] = ".lsesig";
const char *const kHashedSections[] = {".data",  ".text",  ".rodata",  ".init",   ".fini",
                                       ".ctors", ".dtors", ".dynamic", ".dynsym", ".dynstr"};
const size_t kHashedSectionCount = sizeof kHashedSections / sizeof kHashedSections[0];

namespace {

const char kModule[] = "WEXL_CODESIGN";
// The two entry points log their start under the utilities' module.
const char kUtilsModule[] = "Wexl::Utils";

const size_t kElfHeaderSize = 64;
// A signer certificate is a few kilobytes of PEM.
const size_t kMaxCertificateFileBytes = 64 * 1024;
const size_t kSectionHeaderSize = 64;
const uint32_t kSectionNoBits = 8;  // SHT_NOBITS: occupies no file space

struct SectionHeader {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

bool ReadSectionHeader(ByteCursor entry, SectionHeader &h) {
    // sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, ...
    return entry.u32(h.name) && entry.u32(h.type) && entry.skip(16) && entry.u64(h.offset) &&
           entry.u64(h.size);
}

std::unique_ptr<X509, X509Free> ReadPemCertificate(const char *path, bool log) {
    // A regular file of bounded size, read without blocking.
    std::string text;
    if (!path || !ReadRegularFile(path, kMaxCertificateFileBytes, text)) {
        if (log) QXLOG(kModule, QXLOG_ERROR, "file open failed");
        return nullptr;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), (int)text.size()));
    std::unique_ptr<X509, X509Free> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert && log) QXLOG(kModule, QXLOG_ERROR, "PEM read failed");
    return cert;
}

// Reads a regular file of at most kMaxSignedFileSize bytes. -1: cannot be
// opened; 1: not a regular file, too large or a read error.
int ReadWholeFile(const char *path, std::vector<unsigned char> &out) {
    out.clear();
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        (uint64_t)st.st_size > kMaxSignedFileSize) {
        close(fd);
        return 1;
    }
    out.resize((size_t)st.st_size);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got != out.size()) {
        out.clear();
        return 1;
    }
    return 0;
}

// Where the file header puts the section table.
struct SectionTableAt {
    uint64_t offset = 0;
    uint16_t count = 0;
    uint16_t namesIndex = 0;
};

// The file header: magic, ELF-64 little-endian, the table's place.
bool ReadFileHeader(const ByteCursor &file, SectionTableAt &at, std::string &why) {
    ByteCursor header;
    if (!file.window(0, kElfHeaderSize, header)) {
        why = "file shorter than an ELF header";
        return false;
    }
    static const unsigned char kMagic[4] = {0x7f, 'E', 'L', 'F'};
    uint8_t elfClass = 0, encoding = 0;
    if (memcmp(header.data(), kMagic, 4) != 0 || !header.skip(4) || !header.u8(elfClass) ||
        !header.u8(encoding) || elfClass != 2 || encoding != 1) {
        why = "not a little-endian ELF-64 file";
        return false;
    }
    uint16_t entrySize = 0;
    // e_shoff at 0x28; e_shentsize, e_shnum, e_shstrndx at 0x3a.
    if (!header.skip(0x28 - 6) || !header.u64(at.offset) || !header.skip(0x3a - 0x30) ||
        !header.u16(entrySize) || !header.u16(at.count) || !header.u16(at.namesIndex)) {
        why = "file header cut short";
        return false;
    }
    if (entrySize != kSectionHeaderSize) {
        why = "section header entry size is not 64";
        return false;
    }
    return true;
}

// Every entry of the section table, which must lie inside the file.
bool ReadSectionTable(const ByteCursor &file, const SectionTableAt &at,
                      std::vector<SectionHeader> &headers, std::string &why) {
    ByteCursor table;
    if (!file.window(at.offset, (uint64_t)at.count * kSectionHeaderSize, table)) {
        why = "section header table outside the file";
        return false;
    }
    if (at.namesIndex >= at.count) {
        why = "name section index outside the table";
        return false;
    }
    headers.assign(at.count, SectionHeader());
    for (uint16_t i = 0; i < at.count; ++i) {
        ByteCursor entry;
        if (!table.window((uint64_t)i * kSectionHeaderSize, kSectionHeaderSize, entry) ||
            !ReadSectionHeader(entry, headers[i])) {
            why = "section header cut short";
            return false;
        }
    }
    return true;
}

// The section that holds the names, inside the file.
bool FindNameSection(const ByteCursor &file, const SectionHeader &names, ByteCursor &out,
                     std::string &why) {
    if (names.type == kSectionNoBits || !file.window(names.offset, names.size, out)) {
        why = "name section outside the file";
        return false;
    }
    return true;
}

// The NUL-terminated name of section `h`, inside the name section.
bool ReadSectionName(const ByteCursor &names, const SectionHeader &h, std::string &text,
                     std::string &why) {
    ByteCursor name;
    if (h.name >= names.left() || !names.window(h.name, names.left() - h.name, name)) {
        why = "section name outside the name section";
        return false;
    }
    const void *end = memchr(name.data(), '\0', name.left());
    if (!end) {
        why = "section name not terminated inside the name section";
        return false;
    }
    text.assign(reinterpret_cast<const char *>(name.data()),
                static_cast<const unsigned char *>(end) - name.data());
    return true;
}

// Where section `h` lies in the file (nothing for a section without bytes).
bool PlaceSection(const ByteCursor &file, const SectionHeader &h, ElfSectionRef &ref,
                  std::string &why) {
    if (h.type == kSectionNoBits) return true;
    ByteCursor content;
    if (!file.window(h.offset, h.size, content)) {
        why = "section outside the file";
        return false;
    }
    ref.offset = h.offset;
    ref.size = h.size;
    return true;
}

}  // namespace

bool ParseElfSections(const unsigned char *data, size_t size,
                      std::map<std::string, ElfSectionRef> &out, std::string &why) {
    out.clear();
    ByteCursor file(data, size);
    SectionTableAt at;
    std::vector<SectionHeader> headers;
    ByteCursor names;
    if (!ReadFileHeader(file, at, why) || !ReadSectionTable(file, at, headers, why) ||
        !FindNameSection(file, headers[at.namesIndex], names, why))
        return false;
    for (const SectionHeader &h : headers) {
        std::string text;
        ElfSectionRef ref;
        if (!ReadSectionName(names, h, text, why) || !PlaceSection(file, h, ref, why)) {
            out.clear();
            return false;
        }
        out.emplace(text, ref);  // keeps the first of equal names
    }
    return true;
}

namespace {

// The section table of a file read into `data`; on failure the reason is
// logged and the bytes are dropped.
bool ParseLoadedFile(std::vector<unsigned char> &data,
                     std::map<std::string, ElfSectionRef> &sections) {
    std::string why;
    if (ParseElfSections(data.data(), data.size(), sections, why)) return true;
    QXLOG(kModule, QXLOG_ERROR, "elfFile read failed: %s", why.c_str());
    data.clear();
    return false;
}

}  // namespace

int ElfCodeSign::loadElf(const char *name, const unsigned char *data, size_t size) {
    m_loaded = false;
    m_sections.clear();
    m_path = name ? name : "";
    if (!data || size > kMaxSignedFileSize) return 1;
    m_data.assign(data, data + size);
    if (!ParseLoadedFile(m_data, m_sections)) return 1;
    m_loaded = true;
    return 0;
}

int ElfCodeSign::readElf(const char *executablePath) {
    if (!executablePath) return -1;
    if (m_loaded && m_path == executablePath) return 0;
    m_loaded = false;
    m_sections.clear();
    m_path = executablePath;
    int r = ReadWholeFile(executablePath, m_data);
    if (r < 0) return -1;
    if (r > 0) {
        QXLOG(kModule, QXLOG_ERROR, "elfFile read failed");
        return 1;
    }
    if (!ParseLoadedFile(m_data, m_sections)) return 1;
    m_loaded = true;
    return 0;
}

std::vector<unsigned char> ElfCodeSign::readSection(const char *name, const char *executablePath) {
    std::vector<unsigned char> out;
    if (!name || !executablePath || !m_loaded || m_path != executablePath) {
        QXLOG(kModule, QXLOG_ERROR, "binary file cannot be opened");
        return out;
    }
    auto it = m_sections.find(name);
    if (it == m_sections.end()) return out;
    // ParseElfSections checked that the bytes lie inside m_data.
    const unsigned char *begin = m_data.data() + it->second.offset;
    out.assign(begin, begin + it->second.size);
    return out;
}

bool ElfCodeSign::getHash(const char *name, EVP_MD_CTX *context, const char *executablePath) {
    std::vector<unsigned char> content = readSection(name, executablePath);
    if (content.empty()) return true;
    return EVP_DigestUpdate(context, content.data(), content.size()) == 1;
}

std::vector<unsigned char> ElfCodeSign::hashLib(const char *executablePath) {
    std::vector<unsigned char> digest;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
        QXLOG(kModule, QXLOG_ERROR, "SHA1_init failed");
        return digest;
    }
    if (readElf(executablePath) != 0) {
        QXLOG(kModule, QXLOG_ERROR, "readElf failed");
        return digest;
    }
    for (size_t i = 0; i < kHashedSectionCount; ++i) {
        if (!getHash(kHashedSections[i], context.get(), executablePath)) {
            QXLOG(kModule, QXLOG_ERROR, "getHash Failed");
            return digest;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), md, &length) != 1 || length != 20) {
        QXLOG(kModule, QXLOG_ERROR, "SHA1_final failed");
        return digest;
    }
    digest.assign(md, md + length);
    return digest;
}

bool ElfCodeSign::verifyLib(const char *certificatePath, const char *executablePath) {
    std::unique_ptr<X509, X509Free> cert = ReadPemCertificate(certificatePath, true);
    if (!cert) return false;
    char subject[256];
    memset(subject, 0, sizeof subject);
    if (!X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject - 1)) {
        QXLOG(kModule, QXLOG_ERROR, "X509_NAME_oneline failed");
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "common name = %s", subject);
    if (!strstr(subject, kExpectedSignerName)) {
        QXLOG(kModule, QXLOG_ERROR, "Common Name Mismatch");
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(cert.get()));
    if (!key) {
        QXLOG(kModule, QXLOG_ERROR, "public key read failed");
        return false;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        QXLOG(kModule, QXLOG_ERROR, "fetch rsa pub key failed");
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "verify lib = %s", executablePath ? executablePath : "");
    if (readElf(executablePath) != 0) {
        QXLOG(kModule, QXLOG_ERROR, "Elf section read failed");
        return false;
    }
    std::vector<unsigned char> signature = readSection(kSignatureSectionName, executablePath);
    QXLOG(kModule, QXLOG_ERROR, "elf section");
    if (signature.empty()) {
        // An executable without a signature proves nothing about its origin.
        QXLOG(kModule, QXLOG_ERROR, "signature section is missing or empty");
        QXLOG(kModule, QXLOG_INFO, "Signature verification failed");
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "signature section is found");
    std::vector<unsigned char> digest = hashLib(executablePath);
    if (digest.empty()) {
        QXLOG(kModule, QXLOG_ERROR, "hashLib Failed");
        return false;
    }
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    bool verified = context && EVP_PKEY_verify_init(context.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) > 0 &&
                    EVP_PKEY_verify(context.get(), signature.data(), signature.size(),
                                    digest.data(), digest.size()) == 1;
    if (!verified) {
        char error[256];
        ERR_error_string_n(ERR_get_error(), error, sizeof error);
        QXLOG(kModule, QXLOG_ERROR, "public key read failed = %s", error);
        QXLOG(kModule, QXLOG_INFO, "Signature verification failed");
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "signature successfully verified");
    return true;
}

bool VerifyFileSignature(const char *executablePath, const char *certificatePath,
                         std::vector<unsigned char> *verifiedBytes) {
    QXLOG(kUtilsModule, QXLOG_INFO, "VerifyFileiSignature.");
    ElfCodeSign check;
    if (!check.verifyLib(certificatePath, executablePath)) return false;
    if (verifiedBytes) *verifiedBytes = check.bytes();
    return true;
}

bool VerifyBufferSignature(const char *name, const unsigned char *data, size_t size,
                           const char *certificatePath) {
    QXLOG(kUtilsModule, QXLOG_INFO, "VerifyFileiSignature.");
    ElfCodeSign check;
    if (check.loadElf(name, data, size) != 0) {
        QXLOG(kModule, QXLOG_ERROR, "Elf section read failed");
        return false;
    }
    return check.verifyLib(certificatePath, name);
}

bool CheckPackageSignerCertificate(const std::string &pem, const char *trustedCertificatePath) {
    std::unique_ptr<X509, X509Free> trusted = ReadPemCertificate(trustedCertificatePath, false);
    if (!trusted) {
        QXLOG(kModule, QXLOG_ERROR, "Installed signer certificate %s cannot be read",
              trustedCertificatePath);
        return false;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
    std::unique_ptr<X509, X509Free> cert(
        bio && pem.size() <= kMaxCertificateFileBytes
            ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
            : nullptr);
    if (!cert) {
        QXLOG(kModule, QXLOG_ERROR, "PEM read failed");
        return false;
    }
    char subject[256];
    memset(subject, 0, sizeof subject);
    if (!X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject - 1) ||
        !strstr(subject, kExpectedSignerName)) {
        QXLOG(kModule, QXLOG_ERROR, "Common Name Mismatch");
        return false;
    }
    EVP_PKEY *key = X509_get0_pubkey(cert.get());
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        QXLOG(kModule, QXLOG_ERROR, "fetch rsa pub key failed");
        return false;
    }
    EVP_PKEY *trustedKey = X509_get0_pubkey(trusted.get());
    if (!trustedKey || EVP_PKEY_eq(key, trustedKey) != 1) {
        QXLOG(kModule, QXLOG_ERROR, "Package signer key differs from the installed signer key");
        return false;
    }
    return true;
}

bool CheckSignerCertificate(const char *certificatePath, std::string *subject) {
    std::unique_ptr<X509, X509Free> cert = ReadPemCertificate(certificatePath, false);
    if (!cert) return false;
    char name[256];
    memset(name, 0, sizeof name);
    if (!X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name - 1)) return false;
    if (subject) subject->assign(name);
    return strstr(name, kExpectedSignerName) != nullptr;
}
