// The entry's cycles: each records the working directory, reads one frame
// and answers the hello; any other message goes to the command stages,
// which are loaded only then (command_module.h), so that a hello maps
// neither GTK nor OpenSSL. Every cycle that read a message ends the process.
#include "launcher/entry.h"

#include "launcher/command_module.h"
#include "launcher/dialogs.h"
#include "launcher/extension.h"
#include "launcher/hello.h"
#include "launcher/module_loader.h"
#include "launcher/wexlutils.h"
#include "support/log.h"

#include <string>

namespace {

const char *const kModule = "Wexl";

enum CycleResult { kNextCycle, kFinished };

CycleResult RunCycle(int *status) {
    // The launcher object's Initialize: the working directory is recorded
    // before the frame is read, whatever the frame holds.
    char workingDir[4096] = {0};
    if (!RecordWorkingDir(workingDir, sizeof workingDir)) {
        ShowMessageDialog(kMsgInternalError, kDialogInformation, kButtonsOkCancel);
        QXLOG(kModule, QXLOG_PANIC, "Unable to initialize");
        *status = -1;
        return kFinished;
    }

    const char *received = GetExtensionMessageText();
    if (!received) return kNextCycle;
    std::string shown = LogSafeMessageText(received);
    QXLOG(kModule, QXLOG_INFO, "Message from Extension = %s", shown.c_str());

    if (AnswerExtensionHello(received)) {
        QXLOG(kModule, QXLOG_INFO, "Hello message from extension handled");
        *status = 0;
        return kFinished;
    }

    WexlRunCommandFn runCommand = reinterpret_cast<WexlRunCommandFn>(
        LoadModuleSymbol(WEXL_COMMAND_MODULE_FILE, WEXL_COMMAND_MODULE_SYMBOL, kModule));
    if (!runCommand) {
        // The installation is broken: the user is told, as for any other
        // internal failure before the command could be looked at.
        ShowMessageDialog(kMsgInternalError, kDialogInformation, kButtonsOkCancel);
        QXLOG(kModule, QXLOG_PANIC, "Unable to initialize");
        *status = -1;
        return kFinished;
    }
    *status = runCommand(received, workingDir);
    return kFinished;
}

}  // namespace

int RunLauncherCycles() {
    for (;;) {
        int status = 0;
        if (RunCycle(&status) == kFinished) return status;
        if (ExtensionInputEnded()) {
            QXLOG(kModule, QXLOG_INFO, "No more input from extension. Exiting");
            return 0;
        }
    }
}
