// The signed statement an installer package carries: the launcher version
// it installs and every file it may install (path in the package, size,
// SHA-256), signed by the launcher's signer (RSA, PKCS#1 v1.5 over
// SHA-256). The installer trusts nothing in a package that this statement,
// verified with the key of the installed signer certificate, does not name.
//
// Text format (ASCII, lines ended by "\n", nothing else between fields
// than one blank):
//
//   wexllinux-statement 1
//   version 9.1.4
//   file <size> <sha256, 64 lowercase hex digits> <path>     (1 to 256 lines)
//   signature <RSA signature, lowercase hex>
//
// The signature covers every byte before "signature". Paths are relative
// to the package's install prefix, made of [A-Za-z0-9._+-] components
// separated by single "/", with no "." or ".." component; each appears once.
// The version is digits separated by single dots.
//
// Contract: the parser reads only inside the given bytes, refuses anything
// beyond the bounds below and never throws (fuzzed). Failures answer false
// with a short reason in `why`; nothing here logs.
#ifndef WEXL_TRUST_SIGNED_STATEMENT_H
#define WEXL_TRUST_SIGNED_STATEMENT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The statement's file name below the package's install prefix.
extern const char kStatementFileName[];  // "wexllinux.statement"
const size_t kMaxStatementBytes = 64 * 1024;
const size_t kMaxStatementFiles = 256;
const size_t kMaxStatementPath = 255;
const size_t kMaxStatementVersion = 32;
// A signature of up to 8192 bits.
const size_t kMaxStatementSignature = 1024;

struct StatementFile {
    std::string path;
    uint64_t size = 0;
    unsigned char sha256[32] = {0};
};

struct Statement {
    std::string version;
    std::vector<StatementFile> files;
    std::string signedText;  // the bytes the signature covers
    std::vector<unsigned char> signature;

    // The entry for `path`, or null.
    const StatementFile *find(const std::string &path) const;
};

// Parses a whole statement (the signature line included). False, with `why`
// set, on anything that is not exactly the format above.
bool ParseStatement(const unsigned char *data, size_t size, Statement &out, std::string &why);

// Parses the part before the signature (what the signing tool signs):
// header, version and file lines, ending with a line end.
bool ParseStatementBody(const unsigned char *data, size_t size, Statement &out, std::string &why);

// True when `statement`'s signature verifies with the RSA key of the PEM
// certificate in `certificatePem`, whose subject (one-line form) contains
// the launcher's signer name "CN=Quorvel Launcher Signing".
bool VerifyStatementSignature(const Statement &statement, const std::string &certificatePem,
                              std::string &why);

// Checks an installed tree against the statement installed in it
// (`root`/wexllinux.statement, as the package layout holds it): the
// statement verifies with `certificatePem` and every file it names lies
// below `root` as a regular file of the stated size and SHA-256. `version`
// receives the statement's version when it parsed. False with `why` set
// otherwise.
bool VerifyInstalledTree(const std::string &root, const std::string &certificatePem,
                         std::string &version, std::string &why);

// The signature line for `signature` ("signature <hex>\n").
std::string StatementSignatureLine(const std::vector<unsigned char> &signature);

// True when `path` is a path the statement format allows.
bool IsStatementPath(const std::string &path);

#endif  // WEXL_TRUST_SIGNED_STATEMENT_H
