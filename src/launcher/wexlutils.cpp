// Log set-up of the launcher process and its working directory.
#include "launcher/wexlutils.h"

#include "support/log.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

// The log name is "wexl", and the previous default log, if any, is destroyed when this one
// replaces it. The empty directory means MakeLogDirectories adds no component, so the file lands
// directly in the home directory.
void InitLogging() {
    QXLog *log = QXLogCreate("Quorvel", "WEXLLinux", "wexl");
    QXLogSetDefault(log);
    QXLogSetEnabled(log, 1);
    QXLogSetLogDir(log, "");
    QXLogSetLevel(log, QXLOG_INFO);
    if (QXLogOpen(log) < 0) QXLOG("Wexl::Utils", QXLOG_ERROR, "Failed to open file");
}

bool RecordWorkingDir(char *dir, unsigned size) {
    const char *const module = "Wexl::LinuxAppLaucher";
    QXLOG(module, QXLOG_DEBUG, "Initilizing %s", "Initialize");
    char buffer[4096];
    memset(buffer, 0, sizeof buffer);
    // readlink does not NUL-terminate; the zeroed buffer and the size - 1 limit keep the text
    // terminated.
    ssize_t n = readlink("/proc/self/cwd", buffer, sizeof buffer - 1);
    if (n < 0) {
        QXLOG(module, QXLOG_ERROR, "Unable to read the working directory. errno = %d", errno);
        return false;
    }
    // With size 0 the call succeeds without touching dir, which also keeps size - 1 from wrapping
    // below.
    if (size == 0) return true;
    size_t keep = (size_t)n < size - 1 ? (size_t)n : size - 1;
    memcpy(dir, buffer, keep);
    dir[keep] = '\0';
    return true;
}
