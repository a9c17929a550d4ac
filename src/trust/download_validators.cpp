// The side files that keep an archive's validators for conditional
// downloads: bounded reading, strict parsing, atomic replacement.
#include "trust/download_validators.h"

#include "support/fdio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kSuffix[] = ".wexl-validators";
// Three short lines; anything larger was not written by us.
const size_t kMaxSideFile = 1024;

bool ArchiveSize(const QXStr &archive, long long *size) {
    return IsRegularFile(archive.c_str(), false, size);
}

// Reads at most kMaxSideFile bytes of a regular file, not following a
// symbolic link. False when it cannot be read or is larger.
bool ReadBounded(const char *path, char *buf, size_t *len) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (off_t)kMaxSideFile) {
        close(fd);
        return false;
    }
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, buf + got, kMaxSideFile + 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        got += (size_t)n;
        if (got > kMaxSideFile) {
            close(fd);
            return false;
        }
    }
    close(fd);
    *len = got;
    return true;
}

}  // namespace

bool ValidatorsPath(const QXStr &archive, QXStr &out) {
    return out.assign(archive) && out.append(kSuffix);
}

bool LoadValidators(const QXStr &archive, QXValidators &out) {
    out.etag.clear();
    out.lastModified.clear();
    long long archiveSize = 0;
    if (!ArchiveSize(archive, &archiveSize)) return false;
    QXStr path;
    if (!ValidatorsPath(archive, path)) return false;
    char buf[kMaxSideFile + 1];
    size_t len = 0;
    if (!ReadBounded(path.c_str(), buf, &len)) return false;
    if (memchr(buf, '\0', len)) return false;
    buf[len] = '\0';

    bool haveSize = false;
    long long size = -1;
    QXValidators v;
    for (char *line = buf; *line;) {
        char *eol = strchr(line, '\n');
        if (!eol) return false;  // every line ends with a line feed
        *eol = '\0';
        if (strncmp(line, "size ", 5) == 0 && !haveSize) {
            char *end = nullptr;
            errno = 0;
            size = strtoll(line + 5, &end, 10);
            if (end == line + 5 || *end || errno != 0 || size < 0) return false;
            haveSize = true;
        } else if (strncmp(line, "etag ", 5) == 0 && v.etag.isEmpty()) {
            if (!QXValidEntityTag(line + 5)) return false;
            if (!v.etag.assign(line + 5)) return false;
        } else if (strncmp(line, "last-modified ", 14) == 0 && v.lastModified.isEmpty()) {
            if (!QXValidModifiedDate(line + 14)) return false;
            if (!v.lastModified.assign(line + 14)) return false;
        } else {
            return false;
        }
        line = eol + 1;
    }
    if (!haveSize || size != archiveSize || v.empty()) return false;
    if (out.etag.assign(v.etag) && out.lastModified.assign(v.lastModified)) return true;
    out.etag.clear();
    out.lastModified.clear();
    return false;
}

void ForgetValidators(const QXStr &archive) {
    QXStr path;
    if (ValidatorsPath(archive, path)) unlink(path.c_str());
}

bool StoreValidators(const QXStr &archive, const QXValidators &v) {
    bool etag = QXValidEntityTag(v.etag.c_str());
    bool date = QXValidModifiedDate(v.lastModified.c_str());
    long long size = 0;
    if ((!etag && !date) || !ArchiveSize(archive, &size)) {
        ForgetValidators(archive);
        return !etag && !date;
    }
    QXStr text;
    char sizeLine[64];
    snprintf(sizeLine, sizeof sizeLine, "size %lld\n", size);
    bool held = text.append(sizeLine);
    if (held && etag) held = text.append("etag ") && text.append(v.etag) && text.append("\n");
    if (held && date)
        held = text.append("last-modified ") && text.append(v.lastModified) && text.append("\n");
    QXStr path, temporary;
    held = held && ValidatorsPath(archive, path) && temporary.assign(path) &&
           temporary.append(".XXXXXX");
    int fd = held ? mkostemp(temporary.data(), O_CLOEXEC) : -1;
    if (fd < 0) {
        ForgetValidators(archive);
        return false;
    }
    bool ok = WriteAll(fd, text.c_str(), (size_t)text.length());
    if (close(fd) != 0) ok = false;
    // rename replaces a symbolic link at the side file's name, never its target.
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        ForgetValidators(archive);
        return false;
    }
    return true;
}
