// Platform-independent stages of the launcher object: construction,
// parameter validation, the command header and base64 checks, and the
// launcher's side of the extension channel (hello, upgrade notices, replay).
#include "launcher/applauncher.h"

#include "launcher/cmddecode.h"
#include "launcher/extension.h"
#include "launcher/paramvalidator.h"
#include "support/log.h"

#include <string.h>

namespace {
const char *const kModule = "Wexl::AppLauncher";
}

// Stores the command line without taking ownership. The port starts at 0, and both flags start
// false until ValidateCmdLineHeader or SetFromExtension sets them.
AppLauncher::AppLauncher(CmdLine *cmdLine)
    : cmdLine(cmdLine),
      proxyServerPort(0),
      bConnectAfterUpgrade(false),
      bFromExtension(false),
      appletFiles(nullptr) {}

AppLauncher::~AppLauncher() {
    // Each element is a QXStr made with new, so each one is deleted here before clear() drops the
    // nodes.
    for (QXList::Node *n = appletFiles.head(); n; n = QXList::nodeNext(n))
        delete static_cast<QXStr *>(QXList::nodeData(n));
    appletFiles.clear();
}

bool AppLauncher::ValidateParams() {
    QXStr action;
    // Without a command line the action stays empty, and CreateValidator is handed the null
    // command line.
    if (cmdLine) cmdLine->GetAppAction(action);
    // The validator belongs to this method. It is deleted once Validate has answered, whatever the
    // outcome.
    ParamValidator *validator = CreateValidator(cmdLine, action);
    if (!validator) {
        QXLOG(kModule, QXLOG_PARA, "Unable to create validator");
        return false;
    }
    bool ok = validator->Validate();
    delete validator;
    return ok;
}

bool AppLauncher::IsBase64Compliant(const QXStr &commandText) {
    return CheckBase64Compliant(commandText);
}

bool AppLauncher::ReservedHook43() {
    return true;
}

bool AppLauncher::ValidateCmdLineHeader(const QXStr &text) {
    QXStr header(text);
    // Trimmed before both the log line and the marker check, so surrounding whitespace cannot hide
    // the marker.
    header.trim();
    QXLOG(kModule, QXLOG_INFO, "Header = %s", LogSafeMessageText(header.c_str()).c_str());
    // Reset first, so a header without the marker clears a flag that an earlier call had set.
    bConnectAfterUpgrade = false;
    if (IsConnectAfterUpgradeMarker(header.c_str())) {
        bConnectAfterUpgrade = true;
        QXLOG(kModule, QXLOG_INFO, "connect after upgrade");
    }
    // The install-finished marker is recognised and changes nothing: it then
    // fails the base64 check like any malformed command.
    return true;
}

bool AppLauncher::HandleExtensionHelloMessage(const char *text) {
    return AnswerExtensionHello(text);
}

bool AppLauncher::RunUpgrade(const QXStr &commandText) {
    // Only when launched from the extension is it told before the upgrade and then told the
    // outcome. The result of UpgradeImpl is returned unchanged either way.
    if (bFromExtension) {
        SendMessageToExtension(kUpgradeStartedMessage);
        QXLOG(kModule, QXLOG_PARA, "Upgrade message sent to extension");
    }
    QXStr copy(commandText);
    bool ok = UpgradeImpl(copy);
    if (bFromExtension) {
        if (ok) {
            SendMessageToExtension(kUpgradeFinishedMessage);
            QXLOG(kModule, QXLOG_PARA, "Upgrade success message sent to extension");
        } else {
            SendMessageToExtension(kUpgradeFailedMessage);
            QXLOG(kModule, QXLOG_PARA, "Upgrade failed message sent to extension");
        }
    }
    return ok;
}

bool AppLauncher::RequestReplay() {
    QXLOG(kModule, QXLOG_PARA, "Send message to extension for WEXL Switch");
    // Sent whatever bFromExtension says, and the answer is true whether or not the message got
    // through.
    SendMessageToExtension(kReplayRequestMessage);
    return true;
}
