// The stages a received command goes through once it is known not to be
// the hello: header check, resuming a saved command, base64 check, decoding
// and splitting, validation, the certificate check, the upgrade decision,
// the launch-token check and the action. Each failing stage decides its
// dialog, its log line and the exit status. Entry point of the command
// module (command_module.h).
#include "launcher/command_module.h"

#include "launcher/cmddecode.h"
#include "launcher/dialogs.h"
#include "launcher/linuxapplauncher.h"
#include "support/log.h"

#include <string.h>

namespace {

const char *const kModule = "Wexl";

// The cycle's launcher object. It lives until the process ends, reachable
// from here: a Java thread may own it and destroys it itself before it ends
// the process; the entry never does. Volatile: nothing reads it.
LinuxAppLaucher *volatile g_cycleLauncher = nullptr;

LinuxAppLaucher *CreateCycleLauncher(CmdLine *cmdLine, const char *workingDir) {
    LinuxAppLaucher *launcher = new LinuxAppLaucher(true, cmdLine);
    g_cycleLauncher = launcher;
    // Recorded by the entry before the frame was read (Initialize).
    strncpy(launcher->workingDir, workingDir ? workingDir : "", sizeof launcher->workingDir - 1);
    launcher->SetFromExtension(true);
    return launcher;
}

int RunStages(LinuxAppLaucher *launcher, const char *received) {
    std::string shown = LogSafeMessageText(received);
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
        return -1;
    }
    QXLOG(kModule, QXLOG_INFO, "Input param is base64 compliant%s", shownCommand.c_str());

    QXStr decoded = DecodeCommandLine(commandText.c_str());
    launcher->SplitCommandLine(decoded.c_str());

    if (!launcher->ValidateParams()) {
        launcher->ShowMessage(kMsgIncorrectData, kDialogInformation, kButtonsOkCancel);
        QXLOG(kModule, QXLOG_ERROR, "Incorrect parameters from server.");
        return -1;
    }

    if (!launcher->IsConnectAfterUpgrade()) {
        QXLOG(kModule, QXLOG_INFO, "Certificate Verification");
        if (!launcher->VerifyServerCertificate()) {
            QXLOG(kModule, QXLOG_ERROR, "Unable to verify server certificate");
            return -1;
        }
    }

    if (launcher->NeedUpgrade()) {
        QXLOG(kModule, QXLOG_INFO, "Upgrade needed. Download new package");
        QXStr copy(commandText);
        if (launcher->RunUpgrade(copy)) {
            QXLOG(kModule, QXLOG_INFO, "Upgrade succeeded. Exiting");
            return 0;
        }
        QXLOG(kModule, QXLOG_INFO, "Upgrade failed. Continuing with old version.");
    }

    if (!launcher->IsAppLaunchTokenExpired()) {
        launcher->ShowMessage(kMsgSessionExpired, kDialogInformation, kButtonsOkCancel);
        QXLOG(kModule, QXLOG_ERROR, "App launch token expired. Exiting");
        return -1;
    }

    if (!launcher->LaunchApp()) {
        QXLOG(kModule, QXLOG_ERROR, "Failed to do the requested operation");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int WexlRunCommand(const char *received,
                                                                     const char *workingDir) {
    CmdLine *cmdLine = new CmdLine();
    LinuxAppLaucher *launcher = CreateCycleLauncher(cmdLine, workingDir);
    int status = RunStages(launcher, received);
    // Finishing the cycle releases its command line; the launcher object
    // stays (see CreateCycleLauncher).
    delete cmdLine;
    return status;
}
