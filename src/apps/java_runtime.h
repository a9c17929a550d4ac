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

class AppLauncher;

// Body of the Java thread; `launcher` is the LinuxAppLaucher. Creates the
// VM, then waits for the main thread's decision: after LaunchQuorvelApplet
// it runs the applet, shows the failure dialogs, destroys the launcher and
// ends the process with status 0 (never returning); after AbandonJavaThread
// it destroys the VM it made and returns null.
void *startupJava(void *launcher);

// Starts the Java thread as soon as the class path (launcher.classPath) is
// known, so that the VM is made while the archives download; sets the VM's
// locale first (PrepareJavaVMLocale), on the calling (main) thread. False
// when no thread was started (then LaunchQuorvelApplet starts it). One Java
// thread per process; calling it again does nothing.
bool BeginJavaThread(AppLauncher &launcher);

// The launcher archive is in place (its digest checked): a Java thread
// started early looks up the launcher class while the applet archives
// download.
void LauncherArchiveReady();

// The archives did not arrive: a Java thread started early destroys its VM
// and is joined before this returns. Nothing happens without one.
void AbandonJavaThread();

#endif  // WEXL_APPS_JAVA_RUNTIME_H
