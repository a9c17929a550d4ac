// Process-wide helpers of the launcher: the log set-up of the entry and the
// working directory the launcher object records.
#ifndef WEXL_LAUNCHER_WEXLUTILS_H
#define WEXL_LAUNCHER_WEXLUTILS_H

// Creates the default log ("wexl.log" directly in the home directory of the
// real user, level 30) and opens it. When the open fails the lines go to
// standard error and one line says so; the launcher goes on either way.
void InitLogging();

// Reads the process's working directory (/proc/self/cwd, not the
// executable's directory) into `dir`, NUL-terminated, at most size - 1
// bytes. False (dir left untouched, error number logged) when the link
// cannot be read. This is the body of the launcher's Initialize, run by the
// entry before the launcher object exists.
bool RecordWorkingDir(char *dir, unsigned size);

#endif  // WEXL_LAUNCHER_WEXLUTILS_H
