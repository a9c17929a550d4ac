// The per-user log file: line assembly, the size cap with one rotated copy,
// and re-opening after the file was deleted or replaced.
#include "support/log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

// State of one log: name pieces, format settings, the open descriptor with the inode it was opened
// on, and the mutex that serialises re-opening and rotation.
struct QXLog {
    char *vendor;
    char *product;
    char *logName;
    char *logDir;
    int enabled;
    int level;
    unsigned formatFlags;
    // Room for one assembled line, not counting its NUL.
    int lineCapacity;
    char *logPath;
    char *oldPath;
    // Standard error (2) until OpenLogFile succeeds, and again after a failed open or while
    // re-opening; QXLogDestroy closes only descriptors above 2.
    int fd;
    // Inode of the file when it was opened; CheckFile re-opens when the path now names a different
    // inode.
    ino_t inode;
    // Taken once at QXLogCreate and printed in every tag.
    int pid;
    pthread_mutex_t mutex;
    // File size above which a check runs Rotate.
    int maxSize;
};

namespace {

const int kPathMax = 4096;
// Replaced by QXLogSetDefault, which destroys the previous default.
QXLog *g_defaultLog = nullptr;
// Shared by every log object and thread: the second of the last
// replacement and size check.
std::atomic<long> g_lastCheckSecond{0};
// Bytes written since the last check: a burst within one second must not
// carry the file far past its cap before the next second's check.
std::atomic<long> g_writtenSinceCheck{0};
// Forces a full check within the same second once 1 MiB has been written since the last one.
const long kCheckEveryBytes = 1024 * 1024;

// Session values that no line may carry, longest first (so that a value
// containing another is masked whole).
pthread_mutex_t g_secretsLock = PTHREAD_MUTEX_INITIALIZER;
// Allocated by the first QXLogAddSecret and freed by QXLogClearSecrets; while null, nothing is
// masked.
std::vector<std::string> *g_secrets = nullptr;
// Values beyond 256 entries are dropped without a message.
const size_t kMaxSecrets = 256;

// Replaces every occurrence of a registered value in msg[0, n) by "xxxx".
// Answers the masked text in `out` and true, or false when nothing matched.
bool MaskSecrets(const char *msg, size_t n, std::string &out) {
    // The lock is held across the whole pass, so a value added meanwhile cannot change the list
    // mid-scan.
    pthread_mutex_lock(&g_secretsLock);
    bool any = false;
    if (g_secrets) {
        std::string text(msg, n);
        // Each value is applied to the result of the previous one. Example: with "abcdef"
        // registered, "x=abcdef;y=abcdef" becomes "x=xxxx;y=xxxx".
        for (const std::string &secret : *g_secrets) {
            size_t at = text.find(secret);
            if (at == std::string::npos) continue;
            any = true;
            std::string masked;
            size_t from = 0;
            for (; at != std::string::npos; at = text.find(secret, from)) {
                masked.append(text, from, at - from);
                masked.append("xxxx");
                // The search resumes after the match, so overlapping occurrences are masked once.
                from = at + secret.size();
            }
            masked.append(text, from, std::string::npos);
            text.swap(masked);
        }
        // When nothing matched, out is left as it was.
        if (any) out.swap(text);
    }
    pthread_mutex_unlock(&g_secretsLock);
    return any;
}

char *CopyText(const char *s) {
    return s ? strdup(s) : nullptr;
}

// Hands a path to the real user when the program runs with other rights.
void ApplyOwnership(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return;
    // Only directories and regular files with a single link change owner, so a file that also has
    // another name keeps its owner; lchown never follows a link.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1)) {
        if (lchown(path, getuid(), getgid()) != 0) {
            // Not ours to change; the log keeps working either way.
        }
    }
}

const char *BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Appends a piece only when it fits whole into the room left.
void AppendPiece(char *buf, int &used, int capacity, const char *piece, int len) {
    // A negative len (a failed snprintf) is ignored, and a piece that does not fit whole is
    // dropped, not cut. Example: capacity 10, used 7, len 3 is dropped, because 3 < 3 is false.
    if (len < 0) return;
    if (len < capacity - used) {
        memcpy(buf + used, piece, len);
        used += len;
        buf[used] = '\0';
    }
}

// A directory path being built below the home directory.
struct DirPath {
    // The 16 spare bytes sit beyond the kPathMax limit that the length checks keep len below.
    char text[kPathMax + 16];
    size_t len = 0;
};

// Starts `path` at the home directory; false (reported) when it is too long.
bool StartAtHome(const char *home, DirPath &path) {
    size_t homeLen = strlen(home);
    if (homeLen >= (size_t)kPathMax) {
        fprintf(stderr, "logPath too big! pw_dir = %s\n", home);
        return false;
    }
    memcpy(path.text, home, homeLen + 1);
    path.len = homeLen;
    return true;
}

// Appends each component of the "/"-separated log directory to `path`,
// creating it; false (reported) when the path grows too long or a
// directory cannot be made.
bool MakeLogDirectories(const char *home, const char *logDir, DirPath &path) {
    for (const char *p = logDir; p && *p;) {
        const char *end = strchr(p, '/');
        size_t compLen = end ? (size_t)(end - p) : strlen(p);
        // Empty components, from "//" or a leading or trailing '/', are skipped, as are components
        // starting with a newline.
        if (compLen > 0 && p[0] != '\n') {
            // The +1 for the added '/' is covered because the test rejects len + compLen equal to
            // kPathMax as well.
            if (path.len + compLen >= (size_t)kPathMax) {
                fprintf(stderr, "logPath too big! pw_dir = %s, log_dir = %s\n", home, logDir);
                return false;
            }
            path.text[path.len++] = '/';
            memcpy(path.text + path.len, p, compLen);
            path.len += compLen;
            path.text[path.len] = '\0';
            // EEXIST is accepted, so directories made by an earlier run are reused.
            if (mkdir(path.text, 0755) != 0 && errno != EEXIST) {
                fprintf(stderr, "mkdir(%s) failed: %s\n", path.text, strerror(errno));
                return false;
            }
            ApplyOwnership(path.text);
        }
        if (!end) break;
        p = end + 1;
    }
    return true;
}

// The log file's name in `dir` ("<name>.log") and its rotated copy
// ("<name>.log.old"), both malloc'd; false (reported when too long).
bool BuildLogPaths(const QXLog *log, const char *home, const DirPath &dir, char **logPath,
                   char **oldPath) {
    size_t len = dir.len;
    size_t nameLen = strlen(log->logName);
    if (len + nameLen >= 4087) {
        fprintf(stderr, "%s pw_dir = %s, log_dir = %s, modName = %s\n",
                "logPath too big for module name!", home, log->logDir ? log->logDir : "",
                log->logName);
        return false;
    }
    *logPath = (char *)malloc(len + nameLen + 6);
    *oldPath = (char *)malloc(len + nameLen + 10);
    if (!*logPath || !*oldPath) {
        free(*logPath);
        free(*oldPath);
        return false;
    }
    // dir + "/" + name + ".log", and the same with ".old" after it.
    memcpy(*logPath, dir.text, len);
    (*logPath)[len] = '/';
    memcpy(*logPath + len + 1, log->logName, nameLen);
    memcpy(*logPath + len + 1 + nameLen, ".log", 5);
    // Copies the log path without its NUL (len + nameLen + 5 characters); the ".old" copy brings
    // the terminator.
    memcpy(*oldPath, *logPath, len + nameLen + 5);
    memcpy(*oldPath + len + nameLen + 5, ".old", 5);
    return true;
}

// Takes the two paths and opens the log file; the descriptor, or a negative
// value (reported) with the object back on standard error.
int OpenLogFile(QXLog *log, char *logPath, char *oldPath) {
    // The object takes ownership of both strings and frees any earlier pair.
    free(log->logPath);
    free(log->oldPath);
    log->logPath = logPath;
    log->oldPath = oldPath;
    int fd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "open(%s) failed: %s\n", logPath, strerror(errno));
        free(log->logPath);
        free(log->oldPath);
        log->logPath = nullptr;
        log->oldPath = nullptr;
        // On failure, lines go back to standard error; with logPath null, CheckFile does nothing
        // and a later QXLogOpen can try again.
        log->fd = 2;
        return fd;
    }
    log->fd = fd;
    struct stat st;
    // When fstat fails, the inode keeps its earlier value, which is 0 after QXLogCreate.
    if (fstat(fd, &st) == 0) log->inode = st.st_ino;
    ApplyOwnership(log->oldPath);
    ApplyOwnership(log->logPath);
    return fd;
}

int OpenPaths(QXLog *log) {
    // Cleared so that the message below shows getpwuid's own error, not a stale one.
    errno = 0;
    struct passwd *pw = getpwuid(getuid());
    // A log that is already open on a real file is not opened again. CheckFile sets fd to 2 before
    // calling, which lets a re-open through.
    if (log->logPath && log->fd != 2) return -1;
    if (!pw) {
        fprintf(stderr, "getpwuid(%d) failed: %s\n", (int)getuid(), strerror(errno));
        return -1;
    }
    DirPath dir;
    char *logPath = nullptr, *oldPath = nullptr;
    if (!StartAtHome(pw->pw_dir, dir) || !MakeLogDirectories(pw->pw_dir, log->logDir, dir) ||
        !BuildLogPaths(log, pw->pw_dir, dir, &logPath, &oldPath))
        return -1;
    return OpenLogFile(log, logPath, oldPath);
}

void Rotate(QXLog *log) {
    // The old copy is truncated, the live file copied into it, then the live file truncated; with
    // O_APPEND, the next write lands at offset 0.
    int out = open(log->oldPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open(log->logPath, O_RDONLY | O_CLOEXEC);
    if (out > 0 && in > 0) {
        char block[4096];
        for (;;) {
            ssize_t n = read(in, block, sizeof block);
            if (n == 0) break;
            if (n < 0) {
                if (errno != EINTR)
                    fprintf(stderr, "qxlog: error while reading from %s: %s\n", log->logPath,
                            strerror(errno));
                break;
            }
            ssize_t off = 0;
            while (off < n) {
                ssize_t w = write(out, block + off, n - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                off += w;
            }
            // A write that fails or writes nothing stops the copy; the truncation below runs
            // either way.
            if (off < n) break;
        }
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    if (out > 0 && in > 0) ApplyOwnership(log->oldPath);
    if (ftruncate(log->fd, 0) != 0) fprintf(stderr, "qxlog: ftruncate failed: %s", strerror(errno));
}

void CheckFile(QXLog *log, long nowSecond) {
    if (!log->logPath) return;
    // AddTime records the second only when a time flag is set, so without one every write runs the
    // full check. Otherwise the first line of a new second, or the one after 1 MiB, checks.
    if (nowSecond == g_lastCheckSecond.load(std::memory_order_relaxed) &&
        g_writtenSinceCheck.load(std::memory_order_relaxed) < kCheckEveryBytes)
        return;
    // The counter is reset before locking, so concurrent writers rarely repeat the check.
    g_writtenSinceCheck.store(0, std::memory_order_relaxed);
    pthread_mutex_lock(&log->mutex);
    if (log->logPath) {
        struct stat st;
        ino_t inode = 0;
        off_t size = 0;
        // A failed stat leaves inode 0, which differs from the recorded inode, so a deleted log is
        // re-opened and re-created through O_CREAT.
        if (stat(log->logPath, &st) == 0) {
            inode = st.st_ino;
            size = st.st_size;
        }
        if (inode != log->inode) {
            fprintf(stderr, "qxlog: re-opening %s\n", log->logPath);
            // Standard error is never closed.
            if (log->fd != 2) close(log->fd);
            log->fd = 2;
            OpenPaths(log);
        } else if (size > log->maxSize) {
            Rotate(log);
        }
    }
    pthread_mutex_unlock(&log->mutex);
}

}  // namespace

// logName is the last path component of modulePath. The log is not opened here: lines go to
// standard error until QXLogOpen. Null arguments or a failed allocation give null.
QXLog *QXLogCreate(const char *vendor, const char *product, const char *modulePath) {
    if (!vendor || !product || !modulePath) return nullptr;
    QXLog *log = (QXLog *)calloc(1, sizeof(QXLog));
    if (!log) return nullptr;
    log->vendor = CopyText(vendor);
    log->product = CopyText(product);
    log->logName = CopyText(BaseName(modulePath));
    log->enabled = 1;
    // Only lines with a level of 10 or less pass until QXLogSetLevel changes this.
    log->level = 10;
    // Every format flag on.
    log->formatFlags = 0xFFFFFFFFu;
    log->lineCapacity = 1024;
    log->fd = 2;
    log->pid = getpid();
    log->maxSize = 0xA00000;
    if (!log->vendor || !log->product || !log->logName ||
        pthread_mutex_init(&log->mutex, nullptr) != 0) {
        free(log->vendor);
        free(log->product);
        free(log->logName);
        free(log);
        return nullptr;
    }
    return log;
}

void QXLogDestroy(QXLog *log) {
    if (!log) return;
    // Descriptors 0 to 2 are left open.
    if (log->fd > 2) close(log->fd);
    free(log->vendor);
    free(log->product);
    free(log->logName);
    free(log->logDir);
    free(log->logPath);
    free(log->oldPath);
    pthread_mutex_destroy(&log->mutex);
    free(log);
}

void QXLogSetDefault(QXLog *log) {
    QXLog *old = g_defaultLog;
    g_defaultLog = log;
    // Setting the current default again keeps it alive.
    if (old && old != log) QXLogDestroy(old);
}

QXLog *QXLogGetDefault(void) {
    return g_defaultLog;
}

void QXLogSetEnabled(QXLog *log, int enabled) {
    if (log) log->enabled = enabled;
}

void QXLogSetLevel(QXLog *log, int level) {
    if (log) log->level = level;
}

void QXLogSetLogDir(QXLog *log, const char *dir) {
    if (!log) return;
    free(log->logDir);
    log->logDir = CopyText(dir);
}

int QXLogOpen(QXLog *log) {
    if (!log) return -1;
    // Answers -1 when the log is already open.
    return OpenPaths(log);
}

namespace {

// One line being assembled in a buffer of `capacity` bytes (plus the NUL).
struct LineBuilder {
    char *buf;
    int capacity;
    int used;
    // A piece that does not fit whole is dropped.
    void add(const char *piece, int len) { AppendPiece(buf, used, capacity, piece, len); }
    // A snprintf piece, cut to what the piece buffer held.
    void addPiece(const char *piece, int n, size_t pieceSize) {
        // snprintf answers the length it wanted; a 300-character module name gives n 301 but only
        // 255 stored bytes, and those are what is added.
        add(piece, n < (int)pieceSize ? n : (int)pieceSize - 1);
    }
};

// "20240131120000.123456 " (compact) or "2024-01-31 12:00:00.123 " (long).
void AddTime(LineBuilder &line, unsigned flags, const struct timeval &now) {
    if (!(flags & (QXLOG_FMT_COMPACT_TIME | QXLOG_FMT_LONG_TIME))) return;
    char piece[256];
    struct tm tmv;
    time_t secs = now.tv_sec;
    localtime_r(&secs, &tmv);
    char date[64];
    int n;
    if (flags & QXLOG_FMT_COMPACT_TIME) {
        strftime(date, sizeof date, "%Y%m%d%H%M%S", &tmv);
        n = snprintf(piece, sizeof piece, "%s.%lu ", date, (unsigned long)now.tv_usec);
    } else {
        strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tmv);
        n = snprintf(piece, sizeof piece, "%s.%03lu ", date, (unsigned long)(now.tv_usec / 1000));
    }
    line.add(piece, n);
    g_lastCheckSecond.store(now.tv_sec, std::memory_order_relaxed);
}

// "<log name>[p<pid>.t<thread>] ".
void AddTag(LineBuilder &line, const QXLog *log) {
    if (!(log->formatFlags & QXLOG_FMT_TAG)) return;
    char piece[256];
    int n = snprintf(piece, sizeof piece, "%s[p%d.t%d] ", log->logName, log->pid,
                     (int)syscall(SYS_gettid));
    line.addPiece(piece, n, sizeof piece);
}

void AddModule(LineBuilder &line, const char *module) {
    if (!module) return;
    char piece[256];
    int n = snprintf(piece, sizeof piece, "%s.", module);
    line.addPiece(piece, n, sizeof piece);
}

// The level's word; levels past "para" are "debug<n>".
void AddLevel(LineBuilder &line, int level) {
    static const struct {
        int upTo;
        const char *word;
    } kWords[] = {{0, "panic "}, {10, "error "}, {20, "warn "},
                  {30, "info "}, {40, "debug "}, {50, "para "}};
    // The first entry whose upTo is at least the level wins: 25 gives "info ", 45 gives "para ",
    // and 0 or below gives "panic ".
    for (const auto &w : kWords) {
        if (level <= w.upTo) {
            line.add(w.word, (int)strlen(w.word));
            return;
        }
    }
    char *dyn = nullptr;
    // 51 gives "debug0 ", and 60 gives "debug9 ".
    int n = asprintf(&dyn, "debug%d ", level - 51);
    if (n >= 0) line.add(dyn, n);
    free(dyn);
}

// The formatted message, registered session values masked.
void AddMessage(LineBuilder &line, const char *format, va_list ap) {
    char *msg = nullptr;
    int n = vasprintf(&msg, format, ap);
    std::string masked;
    // Masking sees the whole message before AppendPiece; a message too long for the room left is
    // dropped entirely.
    if (n >= 0 && MaskSecrets(msg, (size_t)n, masked))
        line.add(masked.c_str(), (int)masked.size());
    else if (n >= 0)
        line.add(msg, n);
    free(msg);
}

// " (<file without its directory>:<line>)".
void AddLocation(LineBuilder &line, unsigned flags, const char *file, int lineNumber) {
    // Skipped for a null file or a line number below 1.
    if (!(flags & QXLOG_FMT_LOCATION) || lineNumber < 1 || !file) return;
    char piece[256];
    int n = snprintf(piece, sizeof piece, " (%s:%d)", BaseName(file), lineNumber);
    line.addPiece(piece, n, sizeof piece);
}

}  // namespace

int QXLogWrite(QXLog *log, const char *module, int level, const char *file, int line,
               const char *format, ...) {
    // A disabled log, or a level above the log's level, writes nothing and answers 0.
    if (!log || !log->enabled || level > log->level) return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The check comes first, so this line goes to a re-opened or freshly rotated file.
    CheckFile(log, now.tv_sec);

    const int capacity = log->lineCapacity;
    char stackBuf[1025];
    // Capacities up to 1024 use the stack buffer, whose extra byte holds the NUL.
    char *buf = capacity <= 1024 ? stackBuf : (char *)malloc(capacity + 1);
    if (!buf) return 0;
    buf[0] = '\0';
    LineBuilder text{buf, capacity, 0};
    AddTime(text, log->formatFlags, now);
    AddTag(text, log);
    AddModule(text, module);
    AddLevel(text, level);
    va_list ap;
    va_start(ap, format);
    AddMessage(text, format, ap);
    va_end(ap);
    AddLocation(text, log->formatFlags, file, line);
    // The newline is added only when it and the NUL both fit; a line that filled the buffer goes
    // out without one.
    if (capacity - text.used >= 2) {
        buf[text.used++] = '\n';
        buf[text.used] = '\0';
    }
    ssize_t w = write(log->fd, buf, text.used);
    if (w > 0) g_writtenSinceCheck.fetch_add(w, std::memory_order_relaxed);
    if (buf != stackBuf) free(buf);
    // A partial write still answers 1; only a failed write answers 0.
    return w >= 0 ? 1 : 0;
}

int QXLogGetLevel(const QXLog *log) {
    return log ? log->level : 0;
}
int QXLogGetEnabled(const QXLog *log) {
    return log ? log->enabled : 0;
}
int QXLogGetDescriptor(const QXLog *log) {
    return log ? log->fd : 0;
}
const char *QXLogGetPath(const QXLog *log) {
    return log ? log->logPath : nullptr;
}
const char *QXLogGetOldPath(const QXLog *log) {
    return log ? log->oldPath : nullptr;
}

void QXLogSetFormatFlags(QXLog *log, unsigned flags) {
    if (log) log->formatFlags = flags;
}

void QXLogSetLineCapacity(QXLog *log, int capacity) {
    // Capacities of zero or below are ignored.
    if (log && capacity > 0) log->lineCapacity = capacity;
}

void QXLogSetMaxSize(QXLog *log, int bytes) {
    if (log) log->maxSize = bytes;
}

void QXLogResetCheckClock(void) {
    // Zero makes the next write run the full check unless its second is also 0.
    g_lastCheckSecond.store(0, std::memory_order_relaxed);
}

void QXLogAddSecret(const char *value, int length) {
    if (!value) return;
    size_t n = length < 0 ? strlen(value) : (size_t)length;
    // Values shorter than QXLOG_MIN_SECRET are not registered.
    if (n < QXLOG_MIN_SECRET) return;
    std::string secret(value, n);
    pthread_mutex_lock(&g_secretsLock);
    if (!g_secrets) g_secrets = new std::vector<std::string>();
    // Duplicates are ignored. The stable sort by descending length keeps insertion order among
    // values of equal length, so MaskSecrets meets the longest first.
    if (g_secrets->size() < kMaxSecrets &&
        std::find(g_secrets->begin(), g_secrets->end(), secret) == g_secrets->end()) {
        g_secrets->push_back(secret);
        std::stable_sort(
            g_secrets->begin(), g_secrets->end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    }
    pthread_mutex_unlock(&g_secretsLock);
}

void QXLogClearSecrets(void) {
    pthread_mutex_lock(&g_secretsLock);
    delete g_secrets;
    g_secrets = nullptr;
    pthread_mutex_unlock(&g_secretsLock);
}

int QXLogMaskSecrets(const char *text, char **masked) {
    if (!text || !masked) return 0;
    std::string out;
    if (!MaskSecrets(text, strlen(text), out)) return 0;
    *masked = strdup(out.c_str());
    return *masked ? 1 : 0;
}
