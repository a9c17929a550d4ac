// MD5 of a certificate and SHA-256 of a downloaded file, as lowercase hex.
#include "trust/digests.h"

#include "support/log.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

namespace {

const char kModule[] = "Wexl::Utils";
const int kBlockSize = 32768;

void ToHex(const unsigned char *bytes, int n, QXStr &out) {
    static const char kDigits[] = "0123456789abcdef";
    out.clear();
    for (int i = 0; i < n; ++i) {
        out.appendChar(kDigits[bytes[i] >> 4]);
        out.appendChar(kDigits[bytes[i] & 15]);
    }
}

struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool ComputeMD5Hex(const unsigned char *data, size_t length, QXStr &out) {
    unsigned char digest[MD5_DIGEST_LENGTH];
    unsigned int n = 0;
    EVP_Digest(data, length, digest, &n, EVP_md5(), nullptr);
    ToHex(digest, (int)n, out);
    QXLOG(kModule, QXLOG_INFO, "MD5: Computed hash = %s.", out.c_str());
    return true;
}

bool VerifyFileSHA256CheckSum(const QXStr &path, const QXStr &expected) {
    if (path.isEmpty()) {
        QXLOG(kModule, QXLOG_ERROR, "VerifyFileSHA256CheckSum: Invalid file path.");
        return false;
    }
    if (expected.length() != 64) {
        QXLOG(kModule, QXLOG_ERROR, "VerifyFileSHA256CheckSum: Invalid input hash length.");
        return false;
    }
    QXLOG(kModule, QXLOG_DEBUG, "VerifyFileSHA256CheckSum: File path = %s, Expected hash = %s",
          path.c_str(), expected.c_str());
    std::unique_ptr<FILE, FileClose> file(fopen(path.c_str(), "rb"));
    if (!file) {
        QXLOG(kModule, QXLOG_ERROR,
              "VerifyFileSHA256CheckSum: Error opening file = %s with errno = %d.", path.c_str(),
              errno);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        QXLOG(kModule, QXLOG_ERROR, "SHA256_Init Failed.");
        return false;
    }
    std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockSize]);
    for (;;) {
        size_t n = fread(block.get(), 1, kBlockSize, file.get());
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.get(), n) != 1) {
            QXLOG(kModule, QXLOG_ERROR, "SHA256_Update Failed.");
            return false;
        }
    }
    file.reset();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return false;
    QXStr computed;
    ToHex(digest, (int)len, computed);
    QXStr lower(expected.c_str());
    lower.toLower();
    QXLOG(kModule, QXLOG_INFO, "VerifyFileSHA256CheckSum: Computed hash = %s.", computed.c_str());
    return computed.equals(lower.c_str());
}
