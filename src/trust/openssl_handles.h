// Deleters for OpenSSL objects and C files, so that every path releases
// them through std::unique_ptr, the early exits included.
#ifndef WEXL_TRUST_OPENSSL_HANDLES_H
#define WEXL_TRUST_OPENSSL_HANDLES_H

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
// Memory OpenSSL allocated for us (DER encodings and the like).
struct OpenSslFree {
    void operator()(void *p) const { OPENSSL_free(p); }
};
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

#endif  // WEXL_TRUST_OPENSSL_HANDLES_H
