// Process entry of the launcher: a native-messaging host started by the
// browser extension. Command-line arguments are ignored.
#include "launcher/entry.h"
#include "launcher/extension.h"
#include "launcher/wexlutils.h"
#include "support/log.h"

#include <signal.h>

int main() {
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
