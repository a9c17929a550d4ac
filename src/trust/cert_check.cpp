// The gateway certificate check: the launcher opens its own TLS connection
// to the gateway and goes on only when the server certificate's MD5 digest
// equals the one the browser saw.
#include "launcher/linuxapplauncher.h"

#include "launcher/cmdline.h"
#include "launcher/dialogs.h"
#include "trust/digests.h"
#include "launcher/gateway_values.h"
#include "support/log.h"
#include "trust/qxssl.h"
#include "trust/openssl_handles.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <memory>

namespace {

const char kModule[] = "Wexl::LinuxAppLaucher";

// Set when the certificate chain reached the check; tells a refused
// certificate from a gateway that was never reached.
bool certCallbackReached = false;

}  // namespace

// Logs and always answers true; no host name is compared here.
bool LinuxAppLaucher::IsHostAllowed() {
    QXLOG(kModule, QXLOG_DEBUG, "Validate host name %s", "IsHostAllowed");
    return true;
}

// Reads the gateway values from the command line and points the client at the gateway with the
// certificate mode QXCLIENT_CERT_EXTERNAL_CHAIN. The connection test then decides the result, and
// certCallbackReached tells whether CheckServerCertChain was reached.
bool LinuxAppLaucher::VerifyServerCertificate() {
    QXLOG(kModule, QXLOG_INFO, "Cerificate verification");
    QXStr host, digest, userAgent;
    if (!ReadGatewayValues(cmdLine, host, digest, userAgent)) return false;
    QXLOG(kModule, QXLOG_INFO, "HttpDownload inside");

    // A cookie text without "=" sends no cookie but satisfies the client.
    PointClientAtGateway(*this, host, userAgent, "quorvel", QXCLIENT_CERT_EXTERNAL_CHAIN, digest,
                         kModule);
    // Reset before each attempt, so that a flag left by an earlier attempt cannot hide this
    // attempt's failure to reach the gateway.
    certCallbackReached = false;
    if (testServerConnection() != 0) {
        QXLOG(kModule, QXLOG_ERROR, "Unable to make a secure connection with server");
        // The contact-failed message is shown only when the chain never reached
        // CheckServerCertChain; a refusal by that check shows no message here.
        if (!certCallbackReached) ShowMessage(kMsgContactFailed, kDialogInformation, kButtonsOk);
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "Cerificate verification");
    return true;
}

bool LinuxAppLaucher::CheckServerCertChain(const CertChainEntry *entries, int count, int *) {
    QXLOG(kModule, QXLOG_INFO, "Got response from server , certicate numbers = %d", count);
    certCallbackReached = true;
    if (!proxyServerName.isEmpty())
        QXLOG(kModule, QXLOG_INFO, "Able to reach server through proxy.Proxy creds are valid");
    // A null or empty chain is refused before any parsing.
    if (count <= 0 || !entries) {
        ShowMessage(kMsgInternalError, kDialogInformation, kButtonsOkCancel);
        QXLOG(kModule, QXLOG_ERROR, "Certificate chain empty");
        return false;
    }
    // Declared outside the BIO's scope so that the parsed certificate outlives the memory BIO,
    // which is freed at the closing brace.
    std::unique_ptr<X509, X509Free> cert;
    {
        std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
        if (!bio) {
            QXLOG(kModule, QXLOG_ERROR, "BIO object is NULL");
            return false;
        }
        // Only the first entry is parsed. When it has no DER bytes, nothing is written,
        // d2i_X509_bio yields null, and the check fails below with "i2d_x509 failed".
        if (entries[0].der && entries[0].length > 0)
            BIO_write(bio.get(), entries[0].der, entries[0].length);
        cert.reset(d2i_X509_bio(bio.get(), nullptr));
    }
    QXStr expected;
    // Without a command line the expected digest stays empty.
    if (cmdLine) cmdLine->GetSrvCertMd5(expected);
    // Two passes: with a null output i2d_X509 answers only the encoded length, which sizes the
    // buffer for the second pass.
    int length = cert ? i2d_X509(cert.get(), nullptr) : 0;
    std::unique_ptr<unsigned char, OpenSslFree> der(
        length > 0 ? static_cast<unsigned char *>(OPENSSL_malloc(length)) : nullptr);
    if (length <= 0 || !der) {
        QXLOG(kModule, QXLOG_ERROR, "i2d_x509 failed");
        return false;
    }
    unsigned char *cursor = der.get();
    // i2d_X509 moves cursor past the bytes it wrote, so the digest reads from der.get(), which
    // still points at the start.
    length = i2d_X509(cert.get(), &cursor);
    if (length <= 0) {
        QXLOG(kModule, QXLOG_ERROR, "i2d_x509 failed");
        return false;
    }
    QXStr computed;
    if (!ComputeMD5Hex(der.get(), length, computed)) {
        QXLOG(kModule, QXLOG_ERROR, "MD5 of the server certificate could not be computed");
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "MD5 Hash from server%s ,Computed locally %s", expected.c_str(),
          computed.c_str());
    // A length mismatch refuses at once. Otherwise the texts are compared byte for byte, and any
    // difference refuses the gateway.
    if (expected.length() != computed.length() || expected.compare(computed.c_str()) != 0) {
        QXLOG(kModule, QXLOG_ERROR,
              "Cert-hash from browser is not                 matching with actual hash");
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "MD5 verified");
    return true;
}
