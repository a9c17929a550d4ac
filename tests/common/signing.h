// Signers and signed launcher packages for the tests: key pairs with
// certificates made by the openssl command line, executables signed by the
// project's signing tool, and installer packages built by the project's
// package script. Everything lives below one temporary directory that goes
// away with the object.
#ifndef WEXL_TESTS_COMMON_SIGNING_H
#define WEXL_TESTS_COMMON_SIGNING_H

#include <string>
#include <vector>

namespace wexltest {

struct Signer {
    std::string key;   // PEM private key ("" for a certificate-only signer)
    std::string cert;  // PEM certificate
};

class SigningWorkshop {
public:
    SigningWorkshop();  // makes a temporary directory; check ok()
    // Works in `keepDir` (made when missing), which outlives the object: for
    // a fixture that test processes share.
    explicit SigningWorkshop(const std::string &keepDir);
    ~SigningWorkshop();
    SigningWorkshop(const SigningWorkshop &) = delete;
    SigningWorkshop &operator=(const SigningWorkshop &) = delete;

    bool ok() const { return m_ok; }
    const std::string &error() const { return m_error; }
    const std::string &dir() const { return m_dir; }

    // A self-signed certificate with `subject` (e.g. "/CN=Quorvel Launcher
    // Signing") and a new key of `keyType` ("rsa:2048" or "ec"). On failure
    // both paths are empty and error() says why.
    Signer makeSigner(const std::string &name, const std::string &subject,
                      const std::string &keyType = "rsa:2048");
    // Another self-signed certificate (with `subject`) for the key of `of`.
    Signer recertify(const Signer &of, const std::string &name, const std::string &subject);
    // Runs the signing tool; answers its exit status (0 on success).
    int sign(const std::string &input, const std::string &output, const Signer &signer);
    // Runs scripts/package.sh with --out <dir>/pkg-<name> and the given extra
    // arguments; answers the output directory or "" (error() says why).
    std::string package(const std::string &name, const std::vector<std::string> &args);

private:
    bool m_ok = false;
    bool m_keep = false;
    std::string m_error;
    std::string m_dir;
};

// The path of the build's signing tool.
std::string SigningTool();
// Runs `argv` (no shell) and answers its exit status; stderr into *err.
int RunTool(const std::vector<std::string> &argv, std::string *err = nullptr);

}  // namespace wexltest

#endif  // WEXL_TESTS_COMMON_SIGNING_H
