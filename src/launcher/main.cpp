// Process entry of the launcher: a native-messaging host started by the
// browser extension. The arguments browsers pass (an origin, or a manifest
// path and an extension id) are ignored; only "--check" alone, typed by a
// person, runs the installation self-check instead.
#include "launcher/entry.h"
#include "launcher/extension.h"
#include "launcher/install_check.h"
#include "launcher/wexlutils.h"
#include "support/log.h"

#include <signal.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (IsInstallCheckRequest(argc, argv)) return RunInstallCheck(stdout);
    // First of all: from here on only the channel writes the real standard
    // output.
    ExtensionChannelInit();
    // A browser that went away must not kill the launcher with SIGPIPE in
    // the middle of a write; the write then fails and is logged.
    signal(SIGPIPE, SIG_IGN);
    InitLogging();
    QXLOG("Wexl", QXLOG_INFO, "########WEXL Starting #####");
    return RunLauncherCycles();
}
