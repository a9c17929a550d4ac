// Whole writes to file descriptors and bounded reads of local files.
#include "support/fdio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool IsRegularFile(const char *path, bool followLinks, long long *size) {
    struct stat st;
    // A null path answers false; on any false answer *size is left unchanged.
    if (!path || (followLinks ? stat(path, &st) : lstat(path, &st)) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (size) *size = (long long)st.st_size;
    return true;
}

bool WriteAll(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        // Interrupted writes are retried; a write of 0 bytes counts as failure, so the loop cannot
        // spin without progress.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool ReadRegularFile(const std::string &path, size_t maxBytes, std::string &out, bool followLinks) {
    out.clear();
    // O_NONBLOCK keeps open on a FIFO with no writer from waiting; O_NOFOLLOW makes open fail on a
    // symbolic link when links are refused.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    int fd = open(path.c_str(), flags);
    if (fd < 0) return false;
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        (unsigned long long)st.st_size > maxBytes) {
        // errno must survive close: fstat's own error, EFBIG for a regular file over the limit,
        // EINVAL for anything that is not a regular file.
        int saved = !known ? errno : S_ISREG(st.st_mode) ? EFBIG : EINVAL;
        close(fd);
        errno = saved;
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The file may have grown since fstat: the bound holds for what is read.
        if (n < 0 || out.size() + (size_t)n > maxBytes) {
            int saved = n < 0 ? errno : EFBIG;
            close(fd);
            out.clear();
            errno = saved;
            return false;
        }
        if (n == 0) break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return true;
}
