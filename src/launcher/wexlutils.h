// Process-wide helpers of the launcher: the log set-up of the entry.
#ifndef WEXL_LAUNCHER_WEXLUTILS_H
#define WEXL_LAUNCHER_WEXLUTILS_H

// Creates the default log ("wexl.log" directly in the home directory of the
// real user, level 30) and opens it. When the open fails the lines go to
// standard error and one line says so; the launcher goes on either way.
void InitLogging();

#endif  // WEXL_LAUNCHER_WEXLUTILS_H
