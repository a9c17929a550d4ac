// Parsing of the package's signed statement with a bounded line reader, and
// the check of its RSA-SHA256 signature against the installed signer
// certificate.
#include "trust/signed_statement.h"

#include "support/fdio.h"
#include "support/hex.h"
#include "trust/elf_signature.h"
#include "trust/openssl_handles.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string.h>

#include <memory>
#include <set>

const char kStatementFileName[] = "wexllinux.statement";

namespace {

// The header must match this whole line, so a trailing blank or a carriage return before the "\n"
// already fails the parse.
const char kHeaderLine[] = "wexllinux-statement 1";
// Longest line: "signature " and the hex of the largest signature.
const size_t kMaxLine = 16 + 2 * kMaxStatementSignature;

// Hands out the lines of a buffer; every line must end with "\n".
class LineReader {
public:
    LineReader(const unsigned char *data, size_t size) : m_data(data), m_left(size) {}
    bool atEnd() const { return m_left == 0; }
    // Bytes consumed since `base`; ParseStatement uses it to measure the signed part, which ends
    // just after the "\n" of the last file line.
    size_t offset(const unsigned char *base) const { return (size_t)(m_data - base); }
    // The next line without its "\n"; false when there is none or it is too long.
    bool next(std::string &line) {
        // Searches at most kMaxLine + 1 bytes and never past m_left, so a line longer than
        // kMaxLine (16 + 2 * 1024 = 2064) or a last line without its "\n" both give false. The
        // longest valid signature line, "signature " and 2048 hex digits, is 2058 characters,
        // which is within that bound.
        const void *nl = memchr(m_data, '\n', m_left < kMaxLine + 1 ? m_left : kMaxLine + 1);
        if (!nl) return false;
        size_t n = (size_t)(static_cast<const unsigned char *>(nl) - m_data);
        line.assign(reinterpret_cast<const char *>(m_data), n);
        // The "\n" is consumed as well, so the next call starts on the following line.
        m_data += n + 1;
        m_left -= n + 1;
        return true;
    }
    // Whether the rest starts with `prefix`.
    bool startsWith(const char *prefix) const {
        size_t n = strlen(prefix);
        // The length is checked first, so a rest shorter than the prefix answers false without
        // reading past the buffer.
        return m_left >= n && memcmp(m_data, prefix, n) == 0;
    }

private:
    const unsigned char *m_data;
    size_t m_left;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // uppercase is not the format
}

bool ParseHex(const std::string &text, size_t maxBytes, std::vector<unsigned char> &out) {
    // Length is checked before decoding: the text must be non-empty, even, and decode to no more
    // than maxBytes. For example, 64 digits with maxBytes 32 pass, while 66 digits fail.
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > maxBytes) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Each pair of digits forms one byte, high digit first: "a0" gives 10 * 16 + 0 = 160.
        out.push_back((unsigned char)(hi * 16 + lo));
    }
    return true;
}

// A dot is accepted only right after a digit, and the text must end on a digit. "9.1.4" passes,
// while "9..1", ".9" and "9." fail.
bool IsVersion(const std::string &v) {
    if (v.empty() || v.size() > kMaxStatementVersion) return false;
    bool digitBefore = false;
    for (char c : v) {
        if (IsDigit(c)) {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

bool ParseSize(const std::string &text, uint64_t &out) {
    // At most 19 digits, so out * 10 + digit cannot overflow uint64_t (19 nines is below 2^64). A
    // leading zero is refused except for "0" itself.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
    out = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        out = out * 10 + (uint64_t)(c - '0');
    }
    return true;
}

// "file <size> <sha256> <path>"
bool ParseFileLine(const std::string &line, StatementFile &f) {
    if (line.compare(0, 5, "file ") != 0) return false;
    // The size field runs from offset 5 to the next blank, so a doubled blank gives an empty size
    // and fails.
    size_t a = 5, b = line.find(' ', a);
    if (b == std::string::npos || !ParseSize(line.substr(a, b - a), f.size)) return false;
    size_t c = line.find(' ', b + 1);
    // c - b - 1 is the length of the digest field, and it must be exactly 64 hex digits.
    if (c == std::string::npos || c - b - 1 != 64) return false;
    std::vector<unsigned char> digest;
    if (!ParseHex(line.substr(b + 1, 64), 32, digest) || digest.size() != 32) return false;
    memcpy(f.sha256, digest.data(), 32);
    // The path is everything after the third blank. IsStatementPath refuses blanks, so an extra
    // field makes the line fail.
    f.path = line.substr(c + 1);
    return IsStatementPath(f.path);
}

// Sets the reason and answers false, so callers can write `return Fail(...)`.
bool Fail(std::string &why, const std::string &text) {
    why = text;
    return false;
}

// Header, version and file lines up to the signature line (or the end).
bool ParseLines(LineReader &lines, Statement &out, std::string &why) {
    std::string line;
    if (!lines.next(line) || line != kHeaderLine) return Fail(why, "not a statement header");
    if (!lines.next(line) || line.compare(0, 8, "version ") != 0 || !IsVersion(line.substr(8)))
        return Fail(why, "no valid version line");
    out.version = line.substr(8);
    std::set<std::string> seen;
    // The loop stops at the end of the buffer or before a line starting with "signature ", leaving
    // that line unread. ParseStatementBody then reports it as text after the file lines.
    while (!lines.atEnd() && !lines.startsWith("signature ")) {
        StatementFile f;
        if (!lines.next(line) || !ParseFileLine(line, f)) return Fail(why, "malformed file line");
        // The count is checked before each push, so at most kMaxStatementFiles entries are kept.
        if (out.files.size() >= kMaxStatementFiles) return Fail(why, "too many files");
        // insert answers false in .second for a path already seen.
        if (!seen.insert(f.path).second) return Fail(why, "a path named twice");
        out.files.push_back(f);
    }
    if (out.files.empty()) return Fail(why, "no file named");
    return true;
}

}  // namespace

// Linear search that returns the first match. After a successful parse, paths are unique.
const StatementFile *Statement::find(const std::string &path) const {
    for (const StatementFile &f : files)
        if (f.path == path) return &f;
    return nullptr;
}

bool IsStatementPath(const std::string &path) {
    // The path is split at each "/". An empty component refuses a leading, trailing or doubled
    // slash. "bin/wexl" passes; "/bin", "bin//x" and "a/../b" fail.
    if (path.empty() || path.size() > kMaxStatementPath) return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        // With end at npos, substr takes the rest of the path as the last component.
        std::string part = path.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' ||
                      c == '_' || c == '-' || c == '+';
            if (!ok) return false;
        }
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool ParseStatementBody(const unsigned char *data, size_t size, Statement &out, std::string &why) {
    // out is reset first, so fields from an earlier parse never remain. On failure, though, it may
    // hold what was parsed so far.
    out = Statement();
    if (!data || size > kMaxStatementBytes) return Fail(why, "statement too large");
    LineReader lines(data, size);
    if (!ParseLines(lines, out, why)) return false;
    if (!lines.atEnd()) return Fail(why, "text after the file lines");
    // Without a signature line, the whole buffer is the text a signature would cover.
    out.signedText.assign(reinterpret_cast<const char *>(data), size);
    return true;
}

bool ParseStatement(const unsigned char *data, size_t size, Statement &out, std::string &why) {
    out = Statement();
    if (!data || size > kMaxStatementBytes) return Fail(why, "statement too large");
    LineReader lines(data, size);
    if (!ParseLines(lines, out, why)) return false;
    size_t signedSize = lines.offset(data);
    std::string line;
    // The signature line must itself end with "\n" and be the last line. Its hex digits are
    // limited to kMaxStatementSignature bytes.
    if (!lines.next(line) || line.compare(0, 10, "signature ") != 0 ||
        !ParseHex(line.substr(10), kMaxStatementSignature, out.signature))
        return Fail(why, "no valid signature line");
    if (!lines.atEnd()) return Fail(why, "text after the signature");
    out.signedText.assign(reinterpret_cast<const char *>(data), signedSize);
    return true;
}

bool VerifyStatementSignature(const Statement &statement, const std::string &certificatePem,
                              std::string &why) {
    // Bounding the size also keeps the (int) conversion for BIO_new_mem_buf in range.
    if (certificatePem.size() > kMaxStatementBytes) return Fail(why, "certificate too large");
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(certificatePem.data(), (int)certificatePem.size()));
    std::unique_ptr<X509, X509Free> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        ERR_clear_error();
        return Fail(why, "installed signer certificate is not PEM");
    }
    char subject[256];
    // The buffer is zeroed and one byte is held back, so the subject is always NUL-terminated for
    // strstr.
    memset(subject, 0, sizeof subject);
    if (!X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject - 1) ||
        !strstr(subject, kExpectedSignerName))
        return Fail(why, "installed certificate does not name the launcher signer");
    // A get0 accessor: the key belongs to the certificate and is not freed here.
    EVP_PKEY *key = X509_get0_pubkey(cert.get());
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return Fail(why, "installed signer key is not RSA");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;  // owned by ctx
    // PKCS#1 v1.5 padding over SHA-256 of signedText. An empty signature fails before any OpenSSL
    // call, and only a result of exactly 1 counts as verified.
    bool ok = ctx && !statement.signature.empty() &&
              EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_DigestVerify(ctx.get(), statement.signature.data(), statement.signature.size(),
                               reinterpret_cast<const unsigned char *>(statement.signedText.data()),
                               statement.signedText.size()) == 1;
    if (!ok) {
        // OpenSSL's error queue is cleared, so this failure leaves nothing behind for later
        // OpenSSL calls.
        ERR_clear_error();
        return Fail(why, "signature does not verify with the installed signer key");
    }
    return true;
}

bool VerifyInstalledTree(const std::string &root, const std::string &certificatePem,
                         std::string &version, std::string &why) {
    version.clear();
    std::string text;
    const std::string path = root + "/" + kStatementFileName;
    if (!ReadRegularFile(path, kMaxStatementBytes, text)) return Fail(why, "no readable statement");
    Statement statement;
    if (!ParseStatement(reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                        statement, why))
        return false;
    // The version is set before the signature check, so a caller receives it even when the
    // signature is refused.
    version = statement.version;
    if (!VerifyStatementSignature(statement, certificatePem, why)) return false;
    // Each named file is read in full and hashed; the first file that differs stops the check,
    // with its path in `why`.
    for (const StatementFile &f : statement.files) {
        std::string bytes;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The stated size is also the read bound, and the bytes read must equal it exactly. A size
        // beyond SIZE_MAX cannot be read and fails at once.
        if (f.size > (uint64_t)SIZE_MAX ||
            !ReadRegularFile(root + "/" + f.path, (size_t)f.size, bytes, false) ||
            bytes.size() != f.size ||
            EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr) != 1 ||
            length != 32 || memcmp(md, f.sha256, 32) != 0)
            return Fail(why, f.path + " differs from the signed statement");
    }
    return true;
}

std::string StatementSignatureLine(const std::vector<unsigned char> &signature) {
    // Produces the line ParseStatement reads back. Appended to text that ParseStatementBody
    // accepted, it makes a whole statement.
    return "signature " + HexLower(signature.data(), signature.size()) + "\n";
}
