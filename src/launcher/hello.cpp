// The hello and the marker texts of the extension channel.
#include "launcher/hello.h"

#include "launcher/extension.h"
#include "support/log.h"
#include "support/str.h"

#include <string.h>
#include <strings.h>

// Only this text is compared byte for byte; the two markers below are trimmed and compared
// ignoring case.
const char kHelloFromExtension[] = "WEBPAGE_HELLO_WEXL";
const char kConnectAfterUpgradeText[] = "WEXLConnectAfterUpgrade";
const char kInstallFinishedText[] = "WEXLInstallFinished";

namespace {

const char *const kModule = "Wexl::AppLauncher";

// A null text never matches. The length check runs first, so a trimmed text that is longer or
// shorter than the marker fails before strcasecmp is called.
bool TrimmedEqualsIgnoringCase(const char *text, const char *marker) {
    if (!text) return false;
    QXStr t(text);
    t.trim();
    return t.length() == (int)strlen(marker) && strcasecmp(t.c_str(), marker) == 0;
}

}  // namespace

bool IsConnectAfterUpgradeMarker(const char *text) {
    return TrimmedEqualsIgnoringCase(text, kConnectAfterUpgradeText);
}

bool IsInstallFinishedMarker(const char *text) {
    return TrimmedEqualsIgnoringCase(text, kInstallFinishedText);
}

// A null pointer gives "(null)". The hello passes only when exact, while the markers pass in any
// spacing or case and are returned as received. Any other text shows only its length, so a 40-byte
// command logs as "[40 characters]".
std::string LogSafeMessageText(const char *text) {
    if (!text) return "(null)";
    if (strcmp(text, kHelloFromExtension) == 0 || IsConnectAfterUpgradeMarker(text) ||
        IsInstallFinishedMarker(text))
        return text;
    return "[" + std::to_string(strlen(text)) + " characters]";
}

// The text is logged before it is tested, so a non-hello text shows only its length. A null text
// or any other text returns false and nothing is sent.
bool AnswerExtensionHello(const char *text) {
    QXLOG(kModule, QXLOG_PARA, "HandleExtensionHelloMessage Message from Extension = %s",
          LogSafeMessageText(text).c_str());
    if (!text || strcmp(text, kHelloFromExtension) != 0) {
        QXLOG(kModule, QXLOG_PARA, "No Hello message from extension");
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "Got Hello message from extension");
    SendMessageToExtension(kHelloToExtension);
    QXLOG(kModule, QXLOG_PARA, "Sent message to extension");
    return true;
}
