// Process entry of the launcher: a native-messaging host started by the
// browser extension. The arguments browsers pass (an origin, or a manifest
// path and an extension id) are ignored; only "--check" alone, typed by a
// person, runs the installation self-check instead.
#include "launcher/command_module.h"
#include "launcher/entry.h"
#include "launcher/extension.h"
#include "launcher/install_check.h"
#include "launcher/module_loader.h"
#include "launcher/wexlutils.h"
#include "support/log.h"

#include <signal.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (IsInstallCheckRequest(argc, argv)) {
        // The checks live with the command stages; a module that cannot be
        // loaded is itself the first problem to report.
        auto check = reinterpret_cast<WexlRunInstallCheckFn>(
            LoadModuleSymbol(WEXL_COMMAND_MODULE_FILE, WEXL_INSTALL_CHECK_SYMBOL, "Wexl"));
        if (check) return check(stdout);
        fprintf(stdout,
                "problem: the launcher's module %s beside the executable cannot be loaded; "
                "fix: reinstall the launcher\n",
                WEXL_COMMAND_MODULE_FILE);
        return 1;
    }
    // First of all: from here on only the channel writes the real standard
    // output.
    ExtensionChannelInit();
    // A browser that went away must not kill the launcher with SIGPIPE in
    // the middle of a write; the write then fails and is logged.
    signal(SIGPIPE, SIG_IGN);
    InitLogging();
    QXLOG("Wexl", QXLOG_INFO, "########WEXL Starting #####");
    if (ExtensionSendOutputTo(QXLogGetPath(QXLogGetDefault())))
        QXLOG("Wexl", QXLOG_INFO,
              "Standard error is the extension's channel: program output goes to the log file");
    return RunLauncherCycles();
}
