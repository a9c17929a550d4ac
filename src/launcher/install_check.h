// The installation self-check ("wexllinux --check"): run by a person in a
// terminal when a browser cannot find or start the launcher. Browsers start
// the launcher with an origin or a manifest path as arguments, never with
// this flag.
#ifndef WEXL_LAUNCHER_INSTALL_CHECK_H
#define WEXL_LAUNCHER_INSTALL_CHECK_H

#include <stdio.h>

// True when the arguments ask for the self-check: exactly one argument,
// "--check".
bool IsInstallCheckRequest(int argc, char **argv);

// Writes one line per check to `out`: "ok: ..." or "problem: ...; fix: ...".
// Checks each browser's host manifest, the installed version file, the
// installed signer certificate, the Java runtime a launch would load, the
// log file and the display for dialogs. Writes nothing to the log and
// changes no file. Answers the exit status: 0 when every check holds, 1
// otherwise.
int RunInstallCheck(FILE *out);

#endif  // WEXL_LAUNCHER_INSTALL_CHECK_H
