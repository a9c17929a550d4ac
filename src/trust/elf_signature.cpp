// Reading the section table of an ELF-64 executable with a bounded cursor,
// the SHA-1 digest over its code and data sections, and the check of the
// RSA signature in its ".lsesig" section against a signer certificate.
#include "trust/elf_signature.h"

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

#define SIGNLOG(level, ...) \
    QXLogWrite(QXLogGetDefault(), "WEXL_CODESIGN", (level), "wexlsign", __LINE__, __VA_ARGS__)

const char kExpectedSignerName[] = "CN=Quorvel Launcher Signing";
const char kSignatureSectionName[] = ".lsesig";
const char *const kHashedSections[] = {".data",  ".text",  ".rodata",  ".init",   ".fini",
                                       ".ctors", ".dtors", ".dynamic", ".dynsym", ".dynstr"};
const size_t kHashedSectionCount = sizeof kHashedSections / sizeof kHashedSections[0];

namespace {

const size_t kElfHeaderSize = 64;
// A signer certificate is a few kilobytes of PEM.
const size_t kMaxCertificateFileBytes = 64 * 1024;
const size_t kSectionHeaderSize = 64;
const uint32_t kSectionNoBits = 8;  // SHT_NOBITS: occupies no file space

// A window on a byte buffer that knows how many bytes remain; every read
// checks that the bytes are there and fails (without moving) otherwise.
class ByteCursor {
public:
    ByteCursor(const unsigned char *data, size_t size) : m_data(data), m_left(size) {}

    // A cursor on `size` bytes at `offset` of this window, if they lie in it.
    bool window(uint64_t offset, uint64_t size, ByteCursor &out) const {
        if (offset > m_left || size > m_left - offset) return false;
        out = ByteCursor(m_data + offset, (size_t)size);
        return true;
    }
    bool skip(size_t n) {
        if (n > m_left) return false;
        m_data += n;
        m_left -= n;
        return true;
    }
    bool u8(uint8_t &v) { return little(1, v); }
    bool u16(uint16_t &v) { return little(2, v); }
    bool u32(uint32_t &v) { return little(4, v); }
    bool u64(uint64_t &v) { return little(8, v); }
    const unsigned char *data() const { return m_data; }
    size_t left() const { return m_left; }

private:
    template <typename T>
    bool little(size_t n, T &v) {
        if (n > m_left) return false;
        uint64_t r = 0;
        for (size_t i = 0; i < n; ++i) r |= (uint64_t)m_data[i] << (8 * i);
        v = (T)r;
        m_data += n;
        m_left -= n;
        return true;
    }

    const unsigned char *m_data;
    size_t m_left;
};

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
        if (log) SIGNLOG(QXLOG_ERROR, "file open failed");
        return nullptr;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), (int)text.size()));
    std::unique_ptr<X509, X509Free> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert && log) SIGNLOG(QXLOG_ERROR, "PEM read failed");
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

}  // namespace

bool ParseElfSections(const unsigned char *data, size_t size,
                      std::map<std::string, ElfSectionRef> &out, std::string &why) {
    out.clear();
    ByteCursor file(data, size);
    ByteCursor header(nullptr, 0);
    if (!data || !file.window(0, kElfHeaderSize, header)) {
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
    uint64_t shoff = 0;
    uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
    // e_shoff at 0x28; e_shentsize, e_shnum, e_shstrndx at 0x3a.
    if (!header.skip(0x28 - 6) || !header.u64(shoff) || !header.skip(0x3a - 0x30) ||
        !header.u16(shentsize) || !header.u16(shnum) || !header.u16(shstrndx)) {
        why = "file header cut short";
        return false;
    }
    if (shentsize != kSectionHeaderSize) {
        why = "section header entry size is not 64";
        return false;
    }
    ByteCursor table(nullptr, 0);
    if (!file.window(shoff, (uint64_t)shnum * kSectionHeaderSize, table)) {
        why = "section header table outside the file";
        return false;
    }
    if (shstrndx >= shnum) {
        why = "name section index outside the table";
        return false;
    }
    std::vector<SectionHeader> headers(shnum);
    for (uint16_t i = 0; i < shnum; ++i) {
        ByteCursor entry(nullptr, 0);
        if (!table.window((uint64_t)i * kSectionHeaderSize, kSectionHeaderSize, entry) ||
            !ReadSectionHeader(entry, headers[i])) {
            why = "section header cut short";
            return false;
        }
    }
    const SectionHeader &names = headers[shstrndx];
    ByteCursor nameSection(nullptr, 0);
    if (names.type == kSectionNoBits || !file.window(names.offset, names.size, nameSection)) {
        why = "name section outside the file";
        return false;
    }
    for (const SectionHeader &h : headers) {
        ByteCursor name(nullptr, 0);
        if (h.name >= nameSection.left() ||
            !nameSection.window(h.name, nameSection.left() - h.name, name)) {
            why = "section name outside the name section";
            out.clear();
            return false;
        }
        const void *end = memchr(name.data(), '\0', name.left());
        if (!end) {
            why = "section name not terminated inside the name section";
            out.clear();
            return false;
        }
        std::string text(reinterpret_cast<const char *>(name.data()),
                         static_cast<const unsigned char *>(end) - name.data());
        ElfSectionRef ref;
        if (h.type != kSectionNoBits) {
            ByteCursor content(nullptr, 0);
            if (!file.window(h.offset, h.size, content)) {
                why = "section outside the file";
                out.clear();
                return false;
            }
            ref.offset = h.offset;
            ref.size = h.size;
        }
        out.emplace(text, ref);  // keeps the first of equal names
    }
    return true;
}

int ElfCodeSign::loadElf(const char *name, const unsigned char *data, size_t size) {
    m_loaded = false;
    m_sections.clear();
    m_path = name ? name : "";
    if (!data || size > kMaxSignedFileSize) return 1;
    m_data.assign(data, data + size);
    std::string why;
    if (!ParseElfSections(m_data.data(), m_data.size(), m_sections, why)) {
        SIGNLOG(QXLOG_ERROR, "elfFile read failed: %s", why.c_str());
        m_data.clear();
        return 1;
    }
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
        SIGNLOG(QXLOG_ERROR, "elfFile read failed");
        return 1;
    }
    std::string why;
    if (!ParseElfSections(m_data.data(), m_data.size(), m_sections, why)) {
        SIGNLOG(QXLOG_ERROR, "elfFile read failed: %s", why.c_str());
        m_data.clear();
        return 1;
    }
    m_loaded = true;
    return 0;
}

std::vector<unsigned char> ElfCodeSign::readSection(const char *name, const char *executablePath) {
    std::vector<unsigned char> out;
    if (!name || !executablePath || !m_loaded || m_path != executablePath) {
        SIGNLOG(QXLOG_ERROR, "binary file cannot be opened");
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
        SIGNLOG(QXLOG_ERROR, "SHA1_init failed");
        return digest;
    }
    if (readElf(executablePath) != 0) {
        SIGNLOG(QXLOG_ERROR, "readElf failed");
        return digest;
    }
    for (size_t i = 0; i < kHashedSectionCount; ++i) {
        if (!getHash(kHashedSections[i], context.get(), executablePath)) {
            SIGNLOG(QXLOG_ERROR, "getHash Failed");
            return digest;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), md, &length) != 1 || length != 20) {
        SIGNLOG(QXLOG_ERROR, "SHA1_final failed");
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
        SIGNLOG(QXLOG_ERROR, "X509_NAME_oneline failed");
        return false;
    }
    SIGNLOG(QXLOG_INFO, "common name = %s", subject);
    if (!strstr(subject, kExpectedSignerName)) {
        SIGNLOG(QXLOG_ERROR, "Common Name Mismatch");
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(cert.get()));
    if (!key) {
        SIGNLOG(QXLOG_ERROR, "public key read failed");
        return false;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        SIGNLOG(QXLOG_ERROR, "fetch rsa pub key failed");
        return false;
    }
    SIGNLOG(QXLOG_INFO, "verify lib = %s", executablePath ? executablePath : "");
    if (readElf(executablePath) != 0) {
        SIGNLOG(QXLOG_ERROR, "Elf section read failed");
        return false;
    }
    std::vector<unsigned char> signature = readSection(kSignatureSectionName, executablePath);
    SIGNLOG(QXLOG_ERROR, "elf section");
    if (signature.empty()) {
        // An executable without a signature proves nothing about its origin.
        SIGNLOG(QXLOG_ERROR, "signature section is missing or empty");
        SIGNLOG(QXLOG_INFO, "Signature verification failed");
        return false;
    }
    SIGNLOG(QXLOG_INFO, "signature section is found");
    std::vector<unsigned char> digest = hashLib(executablePath);
    if (digest.empty()) {
        SIGNLOG(QXLOG_ERROR, "hashLib Failed");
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
        SIGNLOG(QXLOG_ERROR, "public key read failed = %s", error);
        SIGNLOG(QXLOG_INFO, "Signature verification failed");
        return false;
    }
    SIGNLOG(QXLOG_INFO, "signature successfully verified");
    return true;
}

bool VerifyFileSignature(const char *executablePath, const char *certificatePath,
                         std::vector<unsigned char> *verifiedBytes) {
    QXLogWrite(QXLogGetDefault(), "Wexl::Utils", QXLOG_INFO, "wexlutils", __LINE__,
               "VerifyFileiSignature.");
    ElfCodeSign check;
    if (!check.verifyLib(certificatePath, executablePath)) return false;
    if (verifiedBytes) *verifiedBytes = check.bytes();
    return true;
}

bool VerifyBufferSignature(const char *name, const unsigned char *data, size_t size,
                           const char *certificatePath) {
    QXLogWrite(QXLogGetDefault(), "Wexl::Utils", QXLOG_INFO, "wexlutils", __LINE__,
               "VerifyFileiSignature.");
    ElfCodeSign check;
    if (check.loadElf(name, data, size) != 0) {
        SIGNLOG(QXLOG_ERROR, "Elf section read failed");
        return false;
    }
    return check.verifyLib(certificatePath, name);
}

bool CheckPackageSignerCertificate(const std::string &pem, const char *trustedCertificatePath) {
    std::unique_ptr<X509, X509Free> trusted = ReadPemCertificate(trustedCertificatePath, false);
    if (!trusted) {
        SIGNLOG(QXLOG_ERROR, "Installed signer certificate %s cannot be read",
                trustedCertificatePath);
        return false;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
    std::unique_ptr<X509, X509Free> cert(
        bio && pem.size() <= kMaxCertificateFileBytes
            ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
            : nullptr);
    if (!cert) {
        SIGNLOG(QXLOG_ERROR, "PEM read failed");
        return false;
    }
    char subject[256];
    memset(subject, 0, sizeof subject);
    if (!X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject - 1) ||
        !strstr(subject, kExpectedSignerName)) {
        SIGNLOG(QXLOG_ERROR, "Common Name Mismatch");
        return false;
    }
    EVP_PKEY *key = X509_get0_pubkey(cert.get());
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        SIGNLOG(QXLOG_ERROR, "fetch rsa pub key failed");
        return false;
    }
    EVP_PKEY *trustedKey = X509_get0_pubkey(trusted.get());
    if (!trustedKey || EVP_PKEY_eq(key, trustedKey) != 1) {
        SIGNLOG(QXLOG_ERROR, "Package signer key differs from the installed signer key");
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
