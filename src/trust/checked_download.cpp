// Downloads from the gateway: HttpDownload writes a response body to a file,
// DownloadFile adds the SHA-256 check (or, for applet archives, the
// revalidation of the copy on disk) and moves the file into place, and
// MoveFile renames (copying across file systems).
#include "launcher/linuxapplauncher.h"

#include "launcher/cmdline.h"
#include "support/fdio.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/redact.h"
#include "trust/digests.h"
#include "trust/download_validators.h"
#include "launcher/gateway_values.h"
#include "gwclient/http_request.h"
#include "gwclient/qxclient.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kModule[] = "Wexl::LinuxAppLaucher";

bool IsDirectory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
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

namespace {

// A download on its way to disk: each piece of the body is written as it
// arrives and, when a digest is wanted, fed to it in the same pass, so the
// body is never held in memory whole. The file is opened when the body
// begins (HttpDownload: nothing is created for a failed request) or given
// open (DownloadFile's temporary file).
class FileSink : public QXBodySink {
public:
    FileSink(const char *path, int fd, Sha256Stream *sha) : m_path(path), m_fd(fd), m_sha(sha) {}
    ~FileSink() override {
        if (m_fd >= 0) close(m_fd);
    }
    bool begin(int) override {
        if (m_fd < 0) m_fd = open(m_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd >= 0) return true;
        m_openFailed = true;
        return false;
    }
    bool write(const char *data, size_t n) override {
        if (!WriteAll(m_fd, data, n)) {
            m_writeFailed = true;
            return false;
        }
        if (m_sha) m_sha->update(data, n);
        m_written += (long)n;
        return true;
    }
    // Closes the file; false when the last bytes could not be stored.
    bool finish() {
        int fd = m_fd;
        m_fd = -1;
        if (fd >= 0 && close(fd) != 0) m_writeFailed = true;
        return !m_writeFailed && !m_openFailed;
    }
    bool opened() const { return !m_openFailed; }
    bool writeFailed() const { return m_writeFailed; }
    long written() const { return m_written; }

private:
    const char *m_path;
    int m_fd;
    Sha256Stream *m_sha;
    long m_written = 0;
    bool m_openFailed = false;
    bool m_writeFailed = false;
};

}  // namespace

namespace {

// True when `destination` lies below the working directory's applets tree:
// the files that are kept between Starts and revalidated, not fetched again.
bool InAppletsTree(AppLauncher &launcher, const QXStr &destination) {
    QXStr root;
    // Before Initialize the working directory is unknown ("/"): no tree.
    if (!launcher.GetWorkingDir(root) || root.length() < 2 || !root.append("applets/"))
        return false;
    const char *path = destination.c_str();
    if (!path || strncmp(path, root.c_str(), (size_t)root.length()) != 0) return false;
    // No component may climb out of the tree again.
    return !HasParentComponent(path + root.length());
}

// Whether DownloadFile's request for `destination` is conditional: then
// true, with `stored` holding the validators kept beside the archive.
bool Revalidates(AppLauncher &launcher, const QXStr &destination, bool verify,
                 QXValidators &stored) {
    // An applet archive kept from an earlier Start is revalidated: the
    // request carries its validators and a 304 keeps it. Archives with a
    // digest are checked against it instead (AlreadyDownloaded).
    if (verify || !InAppletsTree(launcher, destination)) return false;
    LoadValidators(destination, stored);
    return true;
}

// Points the launcher's gateway client at the command's gateway (the values
// of ReadGatewayValues) as every download does.
void PointAtGatewayForDownload(AppLauncher &launcher, const QXStr &host, const QXStr &digest,
                               const QXStr &userAgent) {
    PointClientAtGateway(launcher, host, userAgent, "quorvel", QXCLIENT_CERT_THUMBPRINT, digest,
                         kModule);
}

}  // namespace

// The transfer of HttpDownload and DownloadFile: fetches `url` from the
// command's gateway into `file` as it arrives; false after logging why. With
// `stored` the request is conditional: `notModified` is set when the gateway
// answered 304, and `received` takes the validators of a 200.
static bool Transfer(LinuxAppLaucher &launcher, const QXStr &url, FileSink &file,
                     const QXValidators *stored = nullptr, QXValidators *received = nullptr,
                     bool *notModified = nullptr) {
    QXStr host, digest, userAgent;
    if (!ReadGatewayValues(launcher.cmdLine, host, digest, userAgent)) return false;
    QXLOG(kModule, QXLOG_INFO, "HttpDownload inside");
    PointAtGatewayForDownload(launcher, host, digest, userAgent);
    QXStr shown;  // the target as logged, session values masked
    QXLOG(kModule, QXLOG_INFO, "HttpDownload inside =  %s",
          RedactSessionValues(url.c_str(), shown));
    int rc = stored && received ? launcher.httpGetConditional(url.c_str(), file, *stored, *received)
                                : launcher.httpGet(url.c_str(), file);
    if (rc == QXCLIENT_NOT_MODIFIED && notModified) {
        *notModified = true;
        return true;
    }
    if (rc != 0 && !file.opened()) {
        QXLOG(kModule, QXLOG_ERROR, "File open failed to write downloaded file");
        return false;
    }
    if (rc != 0 && file.writeFailed()) {
        QXLOG(kModule, QXLOG_ERROR, "write downloaded file failed");
        return false;
    }
    if (rc != 0) {
        QXLOG(kModule, QXLOG_ERROR, "getResponse failed from %s", shown.c_str());
        return false;
    }
    if (!file.finish()) {
        QXLOG(kModule, QXLOG_ERROR, "write downloaded file failed");
        return false;
    }
    return true;
}

bool LinuxAppLaucher::HttpDownload(const QXStr &url, const QXStr &file) {
    FileSink sink(file.c_str(), -1, nullptr);
    if (!Transfer(*this, url, sink)) {
        // What a failed body left behind is no download.
        if (sink.opened() && sink.written() > 0) unlink(file.c_str());
        return false;
    }
    QXLOG(kModule, QXLOG_INFO, "File  len %d(%d)written to %s", (int)sink.written(),
          (int)sink.written(), file.c_str());
    return true;
}

namespace {

void LogOpenFailure(const QXStr &shown) {
    QXLOG(kModule, QXLOG_ERROR, "File open failed to write downloaded file");
    QXLOG(kModule, QXLOG_ERROR, "HttpDownload failed for %s ", shown.c_str());
}

// True (logged) when `destination` already holds the file with digest
// `expected`: nothing need be fetched.
bool AlreadyDownloaded(const QXStr &destination, const QXStr &expected) {
    if (!IsRegularFile(destination.c_str(), true) ||
        !VerifyFileSHA256CheckSum(destination, expected))
        return false;
    QXLOG(kModule, QXLOG_ERROR,
          "DownloadFile , Skipping download of file %s since its checksum already matches.",
          destination.c_str());
    return true;
}

// Opens a new file beside `destination` (mode 0644 less the umask) and
// names it in `temporary`; -1, after logging why, when that cannot be done.
// The download is written under a name nobody else can have chosen, in a
// directory that exists first: only the destination itself is ever
// replaced, never a file the path merely resembles in the working directory.
int OpenTemporaryBeside(const QXStr &destination, const QXStr &shown, QXStr &temporary) {
    int slash = destination.findCharReverse('/');
    if (slash < 0 || slash == destination.length() - 1) {
        LogOpenFailure(shown);
        return -1;
    }
    QXStr dir;
    for (int at = destination.findChar('/'); at >= 0; at = destination.findChar('/', at + 1)) {
        destination.substr(0, at, dir);
        if (!IsDirectory(dir.c_str())) mkdir(dir.c_str(), 0777);
    }
    if (IsDirectory(destination.c_str())) {
        QXLOG(kModule, QXLOG_ERROR, "DownloadFile , destination %s is a directory.",
              destination.c_str());
        return -1;
    }
    destination.substr(0, slash + 1, temporary);
    int fd = temporary.append(".wexl-download-XXXXXX") ? mkostemp(temporary.data(), O_CLOEXEC) : -1;
    if (fd < 0) {
        temporary.clear();
        LogOpenFailure(shown);
        return -1;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0644 & ~mask);
    return fd;
}

// The temporary file of a download: removed when the scope ends, unless
// it became the destination (kept()).
class TemporaryFile {
public:
    explicit TemporaryFile(const QXStr &path) : m_path(path) {}
    ~TemporaryFile() {
        if (!m_kept) unlink(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    void kept() { m_kept = true; }

private:
    const QXStr &m_path;
    bool m_kept = false;
};

// False (logged) when the digest of what was written is not `expected`.
bool DigestMatches(Sha256Stream &sha, const QXStr &temporary, const QXStr &expected) {
    QXStr computed;
    if (sha.finish(computed) && VerifyWrittenFileSHA256(temporary, computed, expected)) return true;
    QXLOG(kModule, QXLOG_ERROR,
          "DownloadFile , verification of SHA256 checksum failed due to checksum mismatch.");
    return false;
}

// Puts the download in the destination's place. The old validators describe
// the old archive: they go before it is replaced, and the new ones (if the
// answer had any) come after.
bool ReplaceDestination(LinuxAppLaucher &launcher, const QXStr &temporary, const QXStr &destination,
                        bool revalidated, const QXValidators &received) {
    if (revalidated) ForgetValidators(destination);
    if (!launcher.MoveFile(temporary, destination)) return false;
    if (revalidated && !received.empty() && !StoreValidators(destination, received))
        QXLOG(kModule, QXLOG_ERROR, "DownloadFile , could not keep the validators of %s",
              destination.c_str());
    return true;
}

}  // namespace

bool LinuxAppLaucher::DownloadFile(const QXStr &url, const QXStr &destination, bool &verify,
                                   const QXStr *expected) {
    if (verify && !expected) {
        QXLOG(kModule, QXLOG_ERROR, "DownloadFile failed due to incorrect parameters.");
        return false;
    }
    if (verify && AlreadyDownloaded(destination, *expected)) return true;
    QXStr host;
    if (!cmdLine || !cmdLine->GetHost(host)) {
        QXLOG(kModule, QXLOG_ERROR, "Host is not present");
        return false;
    }
    QXStr shown;
    RedactSessionValues(url.c_str(), shown);
    QXStr temporary;
    int fd = OpenTemporaryBeside(destination, shown, temporary);
    if (fd < 0) return false;
    TemporaryFile pending(temporary);
    QXValidators stored, received;
    bool revalidate = Revalidates(*this, destination, verify, stored);
    bool notModified = false;
    Sha256Stream sha;
    FileSink sink(temporary.c_str(), fd, verify ? &sha : nullptr);
    if (!Transfer(*this, url, sink, revalidate ? &stored : nullptr,
                  revalidate ? &received : nullptr, &notModified)) {
        QXLOG(kModule, QXLOG_ERROR, "HttpDownload failed for %s ", shown.c_str());
        return false;
    }
    if (notModified) {
        QXLOG(kModule, QXLOG_INFO, "DownloadFile , %s not modified, keeping %s", shown.c_str(),
              destination.c_str());
        return true;
    }
    QXLOG(kModule, QXLOG_INFO, "File  len %d(%d)written to %s", (int)sink.written(),
          (int)sink.written(), temporary.c_str());
    QXLOG(kModule, QXLOG_INFO, "HttpDownload success for %s at %s", shown.c_str(),
          temporary.c_str());
    if (verify && !DigestMatches(sha, temporary, *expected)) {
        verify = false;
        return false;
    }
    if (!ReplaceDestination(*this, temporary, destination, revalidate, received)) return false;
    pending.kept();
    return true;
}

bool AppLauncher::PrepareDownloadsAhead() {
    QXStr host, digest, userAgent;
    if (!ReadGatewayValues(cmdLine, host, digest, userAgent)) return false;
    PointAtGatewayForDownload(*this, host, digest, userAgent);
    return true;
}

void AppLauncher::RequestDownloadAhead(const QXStr &url, const QXStr &destination, bool verify,
                                       const QXStr *expected) {
    // Exactly the request DownloadFile will make, or none where it makes
    // none; a request that differs still works (it is sent in turn on a new
    // connection), but the answers sent ahead are lost. A file with a digest
    // already in place is taken to be current without hashing it here:
    // DownloadFile hashes it once, and only when it is outdated (a new one
    // on the gateway) does that Start ask in turn.
    if (verify && (!expected || IsRegularFile(destination.c_str(), true))) return;
    QXValidators stored;
    bool revalidate = Revalidates(*this, destination, verify, stored);
    httpGetAhead(url.c_str(), revalidate ? &stored : nullptr);
}
