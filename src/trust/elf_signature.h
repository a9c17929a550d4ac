// The signature that a launcher executable carries inside itself: an ELF
// section ".lsesig" holding an RSA PKCS#1 v1.5 signature (SHA-1 DigestInfo)
// over a SHA-1 digest of the executable's code and data sections, checked
// against the RSA key of a signer certificate whose subject names the
// launcher's signer. The same section reader and digest serve the build's
// signing tool, so both sides always agree on what is signed.
//
// Contract: the whole file is read once into memory (at most
// kMaxSignedFileSize bytes) and every later step works on those bytes, so a
// file that changes on disk during a check cannot mix two versions. Files
// whose headers, names or sections do not lie inside the file are refused as
// unreadable; nothing is ever read out of bounds. No function throws.
#ifndef WEXL_TRUST_ELF_SIGNATURE_H
#define WEXL_TRUST_ELF_SIGNATURE_H

#include <openssl/evp.h>

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// The subject text a signer certificate must contain.
extern const char kExpectedSignerName[];  // "CN=Quorvel Launcher Signing"
// Name of the section that holds the signature.
extern const char kSignatureSectionName[];  // ".lsesig"
// The hashed sections, in digest order, and their count.
extern const char *const kHashedSections[];
extern const size_t kHashedSectionCount;
// Larger files are refused as unreadable.
const size_t kMaxSignedFileSize = 256u * 1024 * 1024;

// Where one section's bytes lie in the file. A section that occupies no
// file space (SHT_NOBITS) is recorded with size 0.
struct ElfSectionRef {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Reads the ELF-64 (little-endian) section header table of `data` (`size`
// bytes) and records every section under its name; the first of two
// sections with the same name counts. Answers false, with `why` set to a
// short reason, when the file is not such an ELF file, the entry size is
// not 64, the name-section index lies outside the table, or a name or a
// section's bytes lie outside their bounds. `out` is cleared first. Safe on
// any input (fuzzed).
bool ParseElfSections(const unsigned char *data, size_t size,
                      std::map<std::string, ElfSectionRef> &out, std::string &why);

// One verification (or one digest computation) of one file. Section
// headers and bytes recorded by readElf serve the later calls on the same
// path; another path starts over.
class ElfCodeSign {
public:
    // 0 when the section headers and names were read; -1 when the file
    // cannot be opened; 1 when it is too large or not a readable ELF file.
    int readElf(const char *executablePath);
    // Takes `size` bytes already in memory as the file called `name`; the
    // later calls with that name use them. 0 when the sections were read, 1
    // when the bytes are too many or not a readable ELF file.
    int loadElf(const char *name, const unsigned char *data, size_t size);
    // Content of the named section; empty when the section is missing, empty
    // or readElf did not succeed for this path.
    std::vector<unsigned char> readSection(const char *name, const char *executablePath);
    // SHA-1 over the hashed sections in order (missing or empty ones skipped);
    // 20 bytes, or empty on failure.
    std::vector<unsigned char> hashLib(const char *executablePath);
    // Adds one section to `context`; true when added or skipped.
    bool getHash(const char *name, EVP_MD_CTX *context, const char *executablePath);
    // True when the executable carries a signature that verifies with the
    // RSA key of the certificate, whose subject names the expected signer.
    // An executable without a signature (no ".lsesig", or an empty one) is
    // refused.
    bool verifyLib(const char *certificatePath, const char *executablePath);

    // The file's bytes as read by the last successful readElf.
    const std::vector<unsigned char> &bytes() const { return m_data; }

private:
    std::string m_path;
    bool m_loaded = false;
    std::vector<unsigned char> m_data;
    std::map<std::string, ElfSectionRef> m_sections;
};

// The launcher's check of an unpacked executable with the certificate of its
// package. When `verifiedBytes` is given and the check succeeds, it receives
// the exact bytes that were verified, so that the caller installs those and
// not whatever the file holds later.
bool VerifyFileSignature(const char *executablePath, const char *certificatePath,
                         std::vector<unsigned char> *verifiedBytes = nullptr);

// The same check for an executable already in memory (`name` only names it
// in the log).
bool VerifyBufferSignature(const char *name, const unsigned char *data, size_t size,
                           const char *certificatePath);

// True when `pem` (a package's signer certificate, in memory) is a PEM
// certificate naming the expected signer with an RSA key equal to that of
// the installed certificate file. Logs why not otherwise (module
// "WEXL_CODESIGN": "PEM read failed", "Common Name Mismatch", "fetch rsa pub
// key failed", "Package signer key differs from the installed signer key").
bool CheckPackageSignerCertificate(const std::string &pem, const char *trustedCertificatePath);

// True when the file holds a PEM certificate whose subject names the signer
// that verifyLib expects; `subject` receives the subject line when the
// certificate could be read. Logs nothing.
bool CheckSignerCertificate(const char *certificatePath, std::string *subject);

#endif  // WEXL_TRUST_ELF_SIGNATURE_H
