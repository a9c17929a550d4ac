// Per-user log file: one line per call, a size cap with one rotated copy,
// and re-opening when the file was deleted or replaced behind our back.
//
// Contract: every function accepts a null log (setters do nothing, getters
// answer 0/null, QXLogWrite answers 0). A QXLog is owned by its creator; the
// default-log slot owns what QXLogSetDefault puts there. Diagnostics of the
// log itself go to standard error, never to standard output.
#ifndef WEXL_SUPPORT_LOG_H
#define WEXL_SUPPORT_LOG_H

#include <sys/types.h>

// Message levels used by the program.
enum {
    QXLOG_PANIC = 0,
    QXLOG_ERROR = 10,
    QXLOG_WARN = 20,
    QXLOG_INFO = 30,
    QXLOG_DEBUG = 40,
    QXLOG_PARA = 50,
};

// Pieces of a line selected by formatFlags.
enum : unsigned {
    QXLOG_FMT_TAG = 0x01,
    QXLOG_FMT_COMPACT_TIME = 0x04,
    QXLOG_FMT_LOCATION = 0x08,
    QXLOG_FMT_LONG_TIME = 0x20,
};

struct QXLog;

// New log with the defaults (enabled, level 10, all format bits, 1024-byte
// lines, writing to descriptor 2 until opened). Null when an argument is
// null, memory runs out or the mutex cannot be set up.
QXLog *QXLogCreate(const char *vendor, const char *product, const char *modulePath);
// Releases the object and closes its file descriptor if it has one.
void QXLogDestroy(QXLog *log);

// Destroys whatever the default slot holds and installs `log` (may be null).
void QXLogSetDefault(QXLog *log);
QXLog *QXLogGetDefault(void);

void QXLogSetEnabled(QXLog *log, int enabled);
void QXLogSetLevel(QXLog *log, int level);
// Copies `dir` ("/"-separated, below the home directory); null clears it.
void QXLogSetLogDir(QXLog *log, const char *dir);

// Builds the paths below the password-database home directory and opens the
// log file. Answers the descriptor (>= 0) or a negative value, after printing
// the cause on standard error; the object then keeps writing to stderr.
int QXLogOpen(QXLog *log);

// Formats and writes one line with a single write(). Answers 1 when written,
// 0 when dropped (disabled, level above threshold) or when write failed.
int QXLogWrite(QXLog *log, const char *module, int level, const char *file, int line,
               const char *format, ...) __attribute__((format(printf, 6, 7)));

// Session values (cookie values, session ids) that no line may show: from
// the call on, every occurrence inside a message is written as "xxxx",
// whatever surrounds it. `length` < 0: up to the NUL. Values shorter than
// QXLOG_MIN_SECRET bytes are not registered (a short value carries no
// session and masking it would garble every line); at most 256 values are
// kept. Shared by all logs and threads.
enum { QXLOG_MIN_SECRET = 6 };
void QXLogAddSecret(const char *value, int length);
void QXLogClearSecrets(void);
// For texts masked before they are logged: 1 and a malloc'd copy of `text`
// with the registered values masked in *masked (the caller frees it), or 0
// when no registered value occurs.
int QXLogMaskSecrets(const char *text, char **masked);

// Accessors for tests and tools.
int QXLogGetLevel(const QXLog *log);
int QXLogGetEnabled(const QXLog *log);
int QXLogGetDescriptor(const QXLog *log);
const char *QXLogGetPath(const QXLog *log);
const char *QXLogGetOldPath(const QXLog *log);
void QXLogSetFormatFlags(QXLog *log, unsigned flags);
void QXLogSetLineCapacity(QXLog *log, int capacity);
void QXLogSetMaxSize(QXLog *log, int bytes);
// Forgets the last-check second so the next line runs the replacement and
// size check at once (tests use it instead of waiting for the next second).
void QXLogResetCheckClock(void);

// The program's one-line logging call: default log, module, level, this file
// and line. Each source file names its module once (a file-local kModule)
// and passes it, e.g.
//   QXLOG(kModule, QXLOG_ERROR, "open failed: %d", errno);
// The source a line carries is always the file that holds the call, without
// its directory ("installer.cpp:42"): no file logs under another file's
// name, so a line leads to the code that wrote it. This is the one logging
// macro; files do not define their own.
#define QXLOG(module, level, ...) \
    QXLogWrite(QXLogGetDefault(), (module), (level), __FILE__, __LINE__, __VA_ARGS__)

#endif  // WEXL_SUPPORT_LOG_H
