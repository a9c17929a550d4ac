// The installation self-check ("wexllinux --check"): run by a person in a
// terminal when a browser cannot find or start the launcher. Browsers start
// the launcher with an origin or a manifest path as arguments, never with
// this flag.
#ifndef WEXL_LAUNCHER_INSTALL_CHECK_H
#define WEXL_LAUNCHER_INSTALL_CHECK_H

#include <stdio.h>
#include <string.h>

// True when the arguments ask for the self-check: exactly one argument,
// "--check". Inline: the executable decides this before it loads anything.
inline bool IsInstallCheckRequest(int argc, char **argv) {
    return argc == 2 && argv[1] && strcmp(argv[1], "--check") == 0;
}

// Writes one line per check to `out`: "ok: ..." or "problem: ...; fix: ...".
// Checks each browser's host manifest, the installed version file, the
// installed signer certificate, the Java runtime a launch would load, the
// log file and the display for dialogs. Writes nothing to the log and
// changes no file. Answers the exit status: 0 when every check holds, 1
// otherwise.
int RunInstallCheck(FILE *out);

// RunInstallCheck as the command module exports it to the executable.
extern "C" int WexlRunInstallCheck(FILE *out);
typedef int (*WexlRunInstallCheckFn)(FILE *out);
#define WEXL_INSTALL_CHECK_SYMBOL "WexlRunInstallCheck"

#endif  // WEXL_LAUNCHER_INSTALL_CHECK_H
