// MD5 of a certificate and SHA-256 of a downloaded file, as lowercase hex.
#include "trust/digests.h"

#include "support/hex.h"
#include "support/log.h"
#include "trust/openssl_handles.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

namespace {

const char kModule[] = "Wexl::Utils";
const int kBlockSize = 32768;

// The digest as lowercase hex in `out`; false (out empty) when the string
// cannot hold it.
bool AssignHex(const unsigned char *bytes, unsigned int n, QXStr &out) {
    std::string text = HexLower(bytes, n);
    if (out.assign(text.c_str(), (int)text.size())) return true;
    out.clear();
    return false;
}

}  // namespace

bool ComputeMD5Hex(const unsigned char *data, size_t length, QXStr &out) {
    unsigned char digest[MD5_DIGEST_LENGTH];
    unsigned int n = 0;
    EVP_Digest(data, length, digest, &n, EVP_md5(), nullptr);
    if (!AssignHex(digest, n, out)) return false;
    QXLOG(kModule, QXLOG_INFO, "MD5: Computed hash = %s.", out.c_str());
    return true;
}

namespace {

// The argument checks every SHA-256 check starts with, and its first line.
bool CheckArguments(const QXStr &path, const QXStr &expected) {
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
    return true;
}

// The comparison every SHA-256 check ends with: any case of `expected`.
bool SameDigest(const QXStr &computed, const QXStr &expected) {
    QXStr lower(expected.c_str());
    lower.toLower();
    QXLOG(kModule, QXLOG_INFO, "VerifyFileSHA256CheckSum: Computed hash = %s.", computed.c_str());
    return computed.equals(lower.c_str());
}

}  // namespace

struct Sha256Stream::Ctx {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;
};

Sha256Stream::Sha256Stream() : m_ctx(new Ctx), m_failed(false) {
    m_ctx->md.reset(EVP_MD_CTX_new());
    if (!m_ctx->md || EVP_DigestInit_ex(m_ctx->md.get(), EVP_sha256(), nullptr) != 1) {
        QXLOG(kModule, QXLOG_ERROR, "SHA256_Init Failed.");
        m_failed = true;
    }
}

Sha256Stream::~Sha256Stream() {
    delete m_ctx;
}

bool Sha256Stream::update(const void *data, size_t n) {
    if (m_failed) return false;
    if (n > 0 && EVP_DigestUpdate(m_ctx->md.get(), data, n) != 1) {
        QXLOG(kModule, QXLOG_ERROR, "SHA256_Update Failed.");
        m_failed = true;
    }
    return !m_failed;
}

bool Sha256Stream::finish(QXStr &hex) {
    hex.clear();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (m_failed || EVP_DigestFinal_ex(m_ctx->md.get(), digest, &len) != 1) {
        m_failed = true;
        return false;
    }
    return AssignHex(digest, len, hex);
}

bool VerifyWrittenFileSHA256(const QXStr &path, const QXStr &computed, const QXStr &expected) {
    if (!CheckArguments(path, expected)) return false;
    return !computed.isEmpty() && SameDigest(computed, expected);
}

bool VerifyFileSHA256CheckSum(const QXStr &path, const QXStr &expected) {
    if (!CheckArguments(path, expected)) return false;
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file) {
        QXLOG(kModule, QXLOG_ERROR,
              "VerifyFileSHA256CheckSum: Error opening file = %s with errno = %d.", path.c_str(),
              errno);
        return false;
    }
    Sha256Stream sha;
    std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockSize]);
    for (;;) {
        size_t n = fread(block.get(), 1, kBlockSize, file.get());
        if (n == 0) break;
        if (!sha.update(block.get(), n)) return false;
    }
    file.reset();
    QXStr computed;
    if (!sha.finish(computed)) return false;
    return SameDigest(computed, expected);
}
