// Downloads from the gateway: HttpDownload writes a response body to a file,
// DownloadFile adds the SHA-256 check and moves the file into place, and
// MoveFile renames (copying across file systems).
#include "launcher/linuxapplauncher.h"

#include "launcher/cmdline.h"
#include "support/log.h"
#include "support/redact.h"
#include "trust/digests.h"
#include "trust/gateway_values.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kModule[] = "Wexl::LinuxAppLaucher";

bool IsRegularFile(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes all of `n` bytes, going on after short writes and interruptions.
bool WriteAll(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= (size_t)w;
    }
    return true;
}

// Copies `from` to `to` (replacing it) and removes `from`; for a move that
// rename cannot do because the two lie on different file systems.
bool CopyThenUnlink(const char *from, const char *to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(out, buf, (size_t)n)) {
            ok = false;
            break;
        }
    }
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) {
        unlink(to);
        return false;
    }
    return unlink(from) == 0;
}

}  // namespace

bool LinuxAppLaucher::MoveFile(const QXStr &from, const QXStr &to) {
    bool moved = rename(from.c_str(), to.c_str()) == 0;
    int err = errno;
    if (!moved && err == EXDEV) moved = CopyThenUnlink(from.c_str(), to.c_str());
    if (!moved) {
        QXLOG(kModule, QXLOG_ERROR, "MoveFile failed in copying  file %s to %s.%s", from.c_str(),
              to.c_str(), strerror(err));
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "MoveFile succeeded in copying  file %s to %s.", from.c_str(),
          to.c_str());
    return true;
}

bool LinuxAppLaucher::FetchDownload(const QXStr &url, QXStr &body) {
    QXStr host, digest, userAgent;
    if (!ReadGatewayValues(cmdLine, host, digest, userAgent)) return false;
    QXLOG(kModule, QXLOG_INFO, "HttpDownload inside");
    PointClientAtGateway(*this, host, userAgent, "quorvel", QXCLIENT_CERT_THUMBPRINT, digest,
                         kModule);
    QXStr shown;  // the target as logged, session values masked
    QXLOG(kModule, QXLOG_INFO, "HttpDownload inside =  %s",
          RedactSessionValues(url.c_str(), shown));
    if (httpGet(url.c_str(), body) != 0) {
        QXLOG(kModule, QXLOG_ERROR, "getResponse failed from %s", shown.c_str());
        return false;
    }
    return true;
}

namespace {

// Writes a downloaded body to `fd` and closes it; `name` is the file as
// logged.
bool WriteDownload(int fd, const QXStr &body, const char *name) {
    if (!WriteAll(fd, body.c_str(), (size_t)body.length())) {
        QXLOG(kModule, QXLOG_ERROR, "write downloaded file failed");
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        QXLOG(kModule, QXLOG_ERROR, "write downloaded file failed");
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "File  len %d(%d)written to %s", body.length(), body.length(), name);
    return true;
}

}  // namespace

bool LinuxAppLaucher::HttpDownload(const QXStr &url, const QXStr &file) {
    QXStr body;
    if (!FetchDownload(url, body)) return false;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        QXLOG(kModule, QXLOG_ERROR, "File open failed to write downloaded file");
        return false;
    }
    return WriteDownload(fd, body, file.c_str());
}

bool LinuxAppLaucher::DownloadFile(const QXStr &url, const QXStr &destination, bool &verify,
                                   const QXStr *expected) {
    if (verify && !expected) {
        QXLOG(kModule, QXLOG_ERROR, "DownloadFile failed due to incorrect parameters.");
        return false;
    }
    if (verify && IsRegularFile(destination.c_str()) &&
        VerifyFileSHA256CheckSum(destination, *expected)) {
        QXLOG(kModule, QXLOG_ERROR,
              "DownloadFile , Skipping download of file %s since its checksum already matches.",
              destination.c_str());
        verify = true;
        return true;
    }
    QXStr host;
    if (!cmdLine || !cmdLine->GetHost(host)) {
        QXLOG(kModule, QXLOG_ERROR, "Host is not present");
        return false;
    }
    QXStr shown;
    RedactSessionValues(url.c_str(), shown);
    int slash = destination.findCharReverse('/');
    if (slash < 0 || slash == destination.length() - 1) {
        QXLOG(kModule, QXLOG_ERROR, "File open failed to write downloaded file");
        QXLOG(kModule, QXLOG_ERROR, "HttpDownload failed for %s ", shown.c_str());
        return false;
    }
    // The download is written beside its destination, under a name nobody
    // else can have chosen, in a directory that exists first: only the
    // destination itself is ever replaced, never a file the path merely
    // resembles in the working directory.
    QXStr dir;
    for (int at = destination.findChar('/'); at >= 0; at = destination.findChar('/', at + 1)) {
        destination.substr(0, at, dir);
        if (!IsDirectory(dir.c_str())) mkdir(dir.c_str(), 0777);
    }
    if (IsDirectory(destination.c_str())) {
        QXLOG(kModule, QXLOG_ERROR, "DownloadFile , destination %s is a directory.",
              destination.c_str());
        return false;
    }
    QXStr temporary;
    destination.substr(0, slash + 1, temporary);
    temporary.append(".wexl-download-XXXXXX");
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        QXLOG(kModule, QXLOG_ERROR, "File open failed to write downloaded file");
        QXLOG(kModule, QXLOG_ERROR, "HttpDownload failed for %s ", shown.c_str());
        return false;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0644 & ~mask);
    QXStr body;
    bool fetched = FetchDownload(url, body);
    if (!fetched) close(fd);
    if (!fetched || !WriteDownload(fd, body, temporary.c_str())) {  // the write closes fd
        unlink(temporary.c_str());
        QXLOG(kModule, QXLOG_ERROR, "HttpDownload failed for %s ", shown.c_str());
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "HttpDownload success for %s at %s", shown.c_str(),
          temporary.c_str());
    if (verify && !VerifyFileSHA256CheckSum(temporary, *expected)) {
        QXLOG(kModule, QXLOG_ERROR,
              "DownloadFile , verification of SHA256 checksum failed due to checksum mismatch.");
        unlink(temporary.c_str());
        verify = false;
        return false;
    }
    if (!MoveFile(temporary, destination)) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
