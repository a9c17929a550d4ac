// The command saved across a self-upgrade: written by the old launcher
// before it installs the new one, read back and deleted by the launcher that
// receives the connect-after-upgrade marker. The file holds the session
// cookie, so it is private to the user and its text never reaches the log.
#include "launcher/linuxapplauncher.h"

#include "support/fdio.h"
#include "support/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char kModule[] = "Wexl::LinuxAppLaucher";

const char kSavedCommandName[] = "wexlautoupgrade.params";
// The read-back buffer: at most this many characters minus one.
const size_t kSavedCommandBuffer = 10240;
// Leading white space is skipped up to this many bytes in all.
const size_t kSavedCommandMaxRead = 1024 * 1024;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

QXStr SavedCommandPath(const char *workingDir) {
    QXStr path;
    // Empty when memory runs out: every open of it then fails.
    if (path.format("%s/%s", workingDir, kSavedCommandName) < 0) path.clear();
    return path;
}
}  // namespace

bool LinuxAppLaucher::SaveCmdLine(const QXStr &commandText) {
    QXStr path = SavedCommandPath(workingDir);
    // Private to the user from the first byte; an existing file keeps its
    // inode but loses any wider mode. No symbolic link is followed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QXLOG(kModule, QXLOG_ERROR, "Sock connection failed to open file %s.", path.c_str());
        return false;
    }
    fchmod(fd, 0600);
    bool ok = WriteAll(fd, commandText.c_str(), strlen(commandText.c_str()));
    if (close(fd) != 0) ok = false;
    if (!ok) {
        // A cut command would only fail after the new launcher is in place;
        // failing here keeps the old launcher on the whole command.
        QXLOG(kModule, QXLOG_ERROR, "Sock connection failed write data to %s.", path.c_str());
        unlink(path.c_str());
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "parameters are written to = %s.", path.c_str());
    return true;
}

bool LinuxAppLaucher::ReadSavedCmdLine(QXStr &commandText) {
    QXStr path = SavedCommandPath(workingDir);
    // A regular file only, opened without blocking: a FIFO in its place
    // must not stop the launcher.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        QXLOG(kModule, QXLOG_ERROR, "Unable to open file %s.", path.c_str());
        return false;
    }
    // One white-space-delimited word; leading white space is skipped as a
    // scanf word would. A word that does not fit the buffer fails the read
    // rather than being cut.
    std::string word;
    bool started = false, ended = false, tooLong = false;
    char buf[4096];
    size_t total = 0;
    while (!ended && !tooLong) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += (size_t)n;
        if (total > kSavedCommandMaxRead && !started) {
            tooLong = true;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (IsBlank(buf[i])) {
                if (started) {
                    ended = true;
                    break;
                }
                continue;
            }
            started = true;
            if (word.size() + 1 >= kSavedCommandBuffer) {
                tooLong = true;
                break;
            }
            word += buf[i];
        }
    }
    close(fd);
    if (tooLong) {
        QXLOG(kModule, QXLOG_ERROR, "Saved command in %s is longer than %d characters.",
              path.c_str(), (int)kSavedCommandBuffer - 1);
        return false;
    }
    if (!started) QXLOG(kModule, QXLOG_ERROR, "Failed to read data from %s.", path.c_str());
    return commandText.assign(word.c_str(), (int)word.size());
}

void LinuxAppLaucher::DeleteSavedCmdLine() {
    QXStr path = SavedCommandPath(workingDir);
    unlink(path.c_str());
    QXLOG(kModule, QXLOG_INFO, "Deleted file %s.", path.c_str());
}
