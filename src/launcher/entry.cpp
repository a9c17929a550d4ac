// The entry's cycles: each reads one frame and takes its message through the
// stages; the stage that fails decides the dialog, the log line and the exit
// status, and every cycle that read a message ends the process.
#include "launcher/entry.h"

#include "launcher/cmddecode.h"
#include "launcher/dialogs.h"
#include "launcher/extension.h"
#include "launcher/linuxapplauncher.h"
#include "support/log.h"

namespace {

const char *const kModule = "Wexl";

enum CycleResult { kNextCycle, kFinished };

CycleResult RunCycle(LinuxAppLaucher *launcher, int *status) {
    if (!launcher->Initialize()) {
        launcher->ShowMessage(kMsgInternalError, 3, kButtonsOkCancel);
        QXLOG(kModule, QXLOG_PANIC, "Unable to initialize");
        *status = -1;
        return kFinished;
    }
    launcher->SetFromExtension(true);

    const char *received = GetExtensionMessageText();
    if (!received) return kNextCycle;
    std::string shown = LogSafeMessageText(received);
    QXLOG(kModule, QXLOG_INFO, "Message from Extension = %s", shown.c_str());

    if (launcher->HandleExtensionHelloMessage(received)) {
        QXLOG(kModule, QXLOG_INFO, "Hello message from extension handled");
        *status = 0;
        return kFinished;
    }

    QXStr commandText(received);
    QXStr headerText(received);
    launcher->ValidateCmdLineHeader(headerText);
    QXLOG(kModule, QXLOG_DEBUG, "Successfully validated the command line header.%s", shown.c_str());

    if (launcher->IsConnectAfterUpgrade()) {
        QXLOG(kModule, QXLOG_INFO, "Connecting after self upgrade");
        // On failure the marker stays the command text and fails the
        // base64 check below.
        launcher->ConnectAfterUpgrade(commandText);
    }

    std::string shownCommand = LogSafeMessageText(commandText.c_str());
    if (!launcher->IsBase64Compliant(commandText)) {
        QXLOG(kModule, QXLOG_PANIC, "Input param is not base64 compliant. %s",
              shownCommand.c_str());
        *status = -1;
        return kFinished;
    }
    QXLOG(kModule, QXLOG_INFO, "Input param is base64 compliant%s", shownCommand.c_str());

    QXStr decoded = DecodeCommandLine(commandText.c_str());
    launcher->SplitCommandLine(decoded.c_str());

    if (!launcher->ValidateParams()) {
        launcher->ShowMessage(kMsgIncorrectData, 3, kButtonsOkCancel);
        QXLOG(kModule, QXLOG_ERROR, "Incorrect parameters from server.");
        *status = -1;
        return kFinished;
    }

    if (!launcher->IsConnectAfterUpgrade()) {
        QXLOG(kModule, QXLOG_INFO, "Certificate Verification");
        if (!launcher->VerifyServerCertificate()) {
            QXLOG(kModule, QXLOG_ERROR, "Unable to verify server certificate");
            *status = -1;
            return kFinished;
        }
    }

    if (launcher->NeedUpgrade()) {
        QXLOG(kModule, QXLOG_INFO, "Upgrade needed. Download new package");
        QXStr copy(commandText);
        if (launcher->RunUpgrade(copy)) {
            QXLOG(kModule, QXLOG_INFO, "Upgrade succeeded. Exiting");
            *status = 0;
            return kFinished;
        }
        QXLOG(kModule, QXLOG_INFO, "Upgrade failed. Continuing with old version.");
    }

    if (!launcher->IsAppLaunchTokenExpired()) {
        launcher->ShowMessage(kMsgSessionExpired, 3, kButtonsOkCancel);
        QXLOG(kModule, QXLOG_ERROR, "App launch token expired. Exiting");
        *status = -1;
        return kFinished;
    }

    if (!launcher->LaunchApp()) {
        QXLOG(kModule, QXLOG_ERROR, "Failed to do the requested operation");
        *status = -1;
        return kFinished;
    }
    *status = 0;
    return kFinished;
}

}  // namespace

int RunLauncherCycles() {
    for (;;) {
        CmdLine *cmdLine = new CmdLine();
        LinuxAppLaucher *launcher = new LinuxAppLaucher(true, cmdLine);
        int status = 0;
        CycleResult result = RunCycle(launcher, &status);
        if (result == kFinished) {
            // The launcher object stays alive until the process exits: a
            // Java thread may still own it.
            delete cmdLine;
            return status;
        }
        // No message was read: nothing refers to this cycle's objects.
        delete launcher;
        delete cmdLine;
        if (ExtensionInputEnded()) {
            QXLOG(kModule, QXLOG_INFO, "No more input from extension. Exiting");
            return 0;
        }
    }
}
