// Signers, signed executables and installer packages made with the
// project's own signing tool and package script.
#include "common/signing.h"

#include "common/home.h"
#include "common/paths.h"
#include "common/process.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace wexltest {

// Helpers that make test signing material under one working directory: openssl builds each key and
// self-signed certificate, the build's signing tool signs executables, and the project's package
// script builds installer packages. Every external program goes through RunTool, which uses no
// shell and answers -1 once a run passes two minutes. Each SigningWorkshop method writes into
// m_dir and, on failure, leaves the reason in m_error for error().
std::string SigningTool() {
    return std::string(BuildDir()) + "/wexlsign";
}

int RunTool(const std::vector<std::string> &argv, std::string *err) {
    ProcessOptions opt;
    opt.argv = argv;
    opt.timeoutMs = 120000;
    ProcessResult r = RunProcess(opt);
    // Stderr comes first, then stdout, so a tool that reports on stdout still explains itself.
    if (err) *err = r.err + r.out;
    return r.timedOut ? -1 : r.status;
}

SigningWorkshop::SigningWorkshop() {
    m_dir = MakeTempDir("sign");
    m_ok = !m_dir.empty();
    if (!m_ok) m_error = "mkdtemp failed";
}

// The result of mkdir is ignored: the stat below accepts a directory that already existed, as a
// shared fixture needs.
SigningWorkshop::SigningWorkshop(const std::string &keepDir) : m_keep(true), m_dir(keepDir) {
    mkdir(m_dir.c_str(), 0700);
    struct stat st;
    m_ok = stat(m_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!m_ok) m_error = "cannot make " + m_dir;
}

SigningWorkshop::~SigningWorkshop() {
    if (m_keep) return;
    // Only an absolute path containing "/wexl-sign-" is deleted, so an empty or unexpected m_dir
    // is left alone.
    if (m_dir.rfind("/", 0) == 0 && m_dir.find("/wexl-sign-") != std::string::npos)
        RunTool({"/bin/rm", "-rf", m_dir});
}

Signer SigningWorkshop::makeSigner(const std::string &name, const std::string &subject,
                                   const std::string &keyType) {
    Signer s;
    std::string key = m_dir + "/" + name + ".key", cert = m_dir + "/" + name + ".crt";
    std::string err;
    int rc;
    if (keyType == "ec") {
        // "-newkey ec" needs its curve named separately; -nodes leaves the key unencrypted so no
        // passphrase is asked for later.
        rc = RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                      "-days", "30", "-subj", subject},
                     &err);
    } else {
        rc = RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", keyType, "-nodes", "-keyout",
                      key, "-out", cert, "-days", "30", "-subj", subject},
                     &err);
    }
    if (rc != 0) {
        m_error = "openssl req failed: " + err;
        return s;
    }
    s.key = key;
    s.cert = cert;
    return s;
}

Signer SigningWorkshop::recertify(const Signer &of, const std::string &name,
                                  const std::string &subject) {
    Signer s;
    std::string cert = m_dir + "/" + name + ".crt";
    std::string err;
    // "-new -key" reuses the existing private key: the new certificate has the same public key
    // under another subject.
    if (RunTool({"/usr/bin/openssl", "req", "-x509", "-new", "-key", of.key, "-out", cert, "-days",
                 "30", "-subj", subject},
                &err) != 0) {
        m_error = "openssl req failed: " + err;
        return s;
    }
    s.key = of.key;
    s.cert = cert;
    return s;
}

int SigningWorkshop::sign(const std::string &input, const std::string &output,
                          const Signer &signer) {
    // m_error takes the tool's output even on success, so error() means something only after a
    // non-zero answer.
    return RunTool({SigningTool(), "--key", signer.key, "--cert", signer.cert, input, output},
                   &m_error);
}

std::string SigningWorkshop::package(const std::string &name,
                                     const std::vector<std::string> &args) {
    std::string out = m_dir + "/pkg-" + name;
    std::vector<std::string> argv = {
        "/bin/bash",   std::string(SourceDir()) + "/scripts/package.sh",
        "--build-dir", BuildDir(),
        "--out",       out};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err;
    if (RunTool(argv, &err) != 0) {
        m_error = "package.sh failed: " + err;
        return "";
    }
    return out;
}

}  // namespace wexltest
