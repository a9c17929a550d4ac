// Finding the Java runtime's VM library and the Java thread that runs the
// applet (the launcher's LoadJVMCreateFunc and LaunchQuorvelApplet are
// defined beside these).
#ifndef WEXL_APPS_JAVA_RUNTIME_H
#define WEXL_APPS_JAVA_RUNTIME_H

#include "support/str.h"

// Stores in `out` the path of the Java VM library of the runtime that
// JAVA_HOME names, or else of the one that /usr/bin/java belongs to. The
// library is looked for at the Java home + "/jre/lib/amd64/server",
// "/lib/amd64/server" and "/lib/server", in that order. False (out
// unchanged) when no library exists in those places.
bool getJVMPath(QXStr &out);

// Body of the Java thread; `launcher` is the LinuxAppLaucher. Creates the
// VM, runs the applet, shows the failure dialogs, destroys the launcher and
// ends the process with status 0: it never returns.
void *startupJava(void *launcher);

#endif  // WEXL_APPS_JAVA_RUNTIME_H
