// Log set-up of the launcher process.
#include "launcher/wexlutils.h"

#include "support/log.h"

void InitLogging() {
    QXLog *log = QXLogCreate("Quorvel", "WEXLLinux", "wexl");
    QXLogSetDefault(log);
    QXLogSetEnabled(log, 1);
    QXLogSetLogDir(log, "");
    QXLogSetLevel(log, QXLOG_INFO);
    if (QXLogOpen(log) < 0) QXLOG("Wexl::Utils", QXLOG_ERROR, "Failed to open file");
}
