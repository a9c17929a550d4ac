// Build-side signing: of a launcher executable or module (the digest over
// the hashed sections, computed with the launcher's own section reader,
// signed with RSA, PKCS#1 v1.5, SHA-1 DigestInfo, in a ".lsesig" section
// added or replaced with objcopy), and of a package's statement (--statement:
// the statement's body, checked with the launcher's own parser, signed with
// RSA PKCS#1 v1.5 over SHA-256 and followed by its signature line). The
// result is read back and checked before the tool reports success.
//
//   wexlsign --key KEY.pem --cert CERT.pem [--objcopy PROGRAM] INPUT OUTPUT
//   wexlsign --key KEY.pem --cert CERT.pem --statement BODY OUTPUT
//
// Exit status 0 on success, 1 on any failure (with a line on stderr), 2 on
// wrong usage.
#include "support/fdio.h"
#include "trust/elf_signature.h"
#include "trust/openssl_handles.h"
#include "trust/signed_statement.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Removes a temporary file when it goes out of scope.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

int Fail(const std::string &what) {
    fprintf(stderr, "wexlsign: %s\n", what.c_str());
    return 1;
}

std::string OpenSslError() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

// Runs a program with an argument vector (no shell); true when it exits 0.
bool Run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Usage() {
    fprintf(stderr,
            "usage: wexlsign --key KEY.pem --cert CERT.pem [--objcopy PROGRAM] INPUT OUTPUT\n"
            "       wexlsign --key KEY.pem --cert CERT.pem --statement BODY OUTPUT\n");
    return 2;
}

// Signs a statement body and writes body and signature line to `output`.
int SignStatement(EVP_PKEY *key, const std::string &certPath, const std::string &input,
                  const std::string &output) {
    std::string body, pem, why;
    if (!ReadRegularFile(input, kMaxStatementBytes, body)) return Fail("cannot read " + input);
    Statement parsed;
    if (!ParseStatementBody(reinterpret_cast<const unsigned char *>(body.data()), body.size(),
                            parsed, why))
        return Fail(input + " is not a statement body: " + why);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char *>(body.data()), body.size()) != 1)
        return Fail("cannot set up the signature: " + OpenSslError());
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char *>(body.data()), body.size()) != 1)
        return Fail("signing failed: " + OpenSslError());
    signature.resize(length);
    const std::string whole = body + StatementSignatureLine(signature);
    // What the launcher will read: the whole statement parses and verifies.
    Statement check;
    if (!ParseStatement(reinterpret_cast<const unsigned char *>(whole.data()), whole.size(), check,
                        why))
        return Fail("the signed statement does not parse: " + why);
    if (!ReadRegularFile(certPath, kMaxStatementBytes, pem)) return Fail("cannot read " + certPath);
    if (!VerifyStatementSignature(check, pem, why))
        return Fail("the signed statement does not verify: " + why);
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("cannot write " + output + ": " + strerror(errno));
    bool written = WriteAll(fd, whole.data(), whole.size());
    if (close(fd) != 0 || !written) return Fail("cannot write " + output);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string keyPath, certPath, objcopy = "objcopy";
    std::vector<std::string> positional;
    bool statement = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--statement") {
            statement = true;
        } else if ((a == "--key" || a == "--cert" || a == "--objcopy") && i + 1 < argc) {
            std::string &target = a == "--key" ? keyPath : a == "--cert" ? certPath : objcopy;
            target = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            positional.push_back(a);
        }
    }
    if (keyPath.empty() || certPath.empty() || positional.size() != 2) return Usage();
    const std::string &input = positional[0], &output = positional[1];

    std::unique_ptr<FILE, FileCloser> keyFile(fopen(keyPath.c_str(), "re"));
    if (!keyFile) return Fail("cannot open " + keyPath);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    if (!key) return Fail("no PEM private key in " + keyPath + ": " + OpenSslError());
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Fail("the key is not an RSA key");
    std::unique_ptr<FILE, FileCloser> certFile(fopen(certPath.c_str(), "re"));
    if (!certFile) return Fail("cannot open " + certPath);
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(certFile.get(), nullptr, nullptr, nullptr));
    if (!cert) return Fail("no PEM certificate in " + certPath);
    if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1)
        return Fail("the certificate does not belong to the key");
    char subject[256] = {0};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject - 1);
    if (!strstr(subject, kExpectedSignerName))
        fprintf(stderr, "wexlsign: warning: subject %s does not name %s\n", subject,
                kExpectedSignerName);
    if (statement) return SignStatement(key.get(), certPath, input, output);

    ElfCodeSign reader;
    std::vector<unsigned char> digest = reader.hashLib(input.c_str());
    if (digest.size() != 20) return Fail("cannot read the sections of " + input);

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t length = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1)
        return Fail("cannot set up the signature: " + OpenSslError());
    std::vector<unsigned char> signature(length);
    if (EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) != 1)
        return Fail("signing failed: " + OpenSslError());
    signature.resize(length);

    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wexlsign-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return Fail("cannot make a temporary file: " + std::string(strerror(errno)));
    TempFile sigFile{name.data()};
    bool written = WriteAll(fd, signature.data(), signature.size());
    if (close(fd) != 0 || !written) return Fail("cannot write the signature file");

    // objcopy removes before it adds, so one run replaces an old signature.
    if (!Run({objcopy, "--remove-section=" + std::string(kSignatureSectionName), "--add-section",
              std::string(kSignatureSectionName) + "=" + sigFile.path, "--set-section-flags",
              std::string(kSignatureSectionName) + "=readonly", input, output}))
        return Fail(objcopy + " failed");

    // The output must carry this signature over the same digest.
    ElfCodeSign check;
    if (check.hashLib(output.c_str()) != digest)
        return Fail("the hashed sections of " + output + " differ from " + input);
    if (check.readSection(kSignatureSectionName, output.c_str()) != signature)
        return Fail(output + " does not carry the signature");
    return 0;
}
