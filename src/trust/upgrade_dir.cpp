// Making, locking and clearing away the self-upgrade's private directories.
#include "trust/upgrade_dir.h"

#include "trust/install_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

const char kUpgradeDirPrefix[] = "wexlupgrade-";

namespace {

// The lock of the directory this process made (one upgrade per process).
int g_lockFd = -1;
// The path answered by MakeUpgradeDir. RemoveLeftoverUpgradeDirs skips it, and ReleaseUpgradeDir
// clears it.
std::string g_lockedDir;

bool IsTemplateChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string UpgradeTempRoot() {
    const char *tmp = getenv("TMPDIR");
    // TMPDIR is used only when it is absolute; an unset, empty or relative value gives /tmp.
    return tmp && *tmp == '/' ? tmp : "/tmp";
}

bool IsUpgradeDirName(const std::string &name) {
    const size_t n = strlen(kUpgradeDirPrefix);
    // The prefix must be followed by exactly six letters or digits, the characters mkdtemp writes
    // in place of XXXXXX.
    if (name.size() != n + 6 || name.compare(0, n, kUpgradeDirPrefix) != 0) return false;
    for (size_t i = n; i < name.size(); ++i)
        if (!IsTemplateChar(name[i])) return false;
    return true;
}

int RemoveLeftoverUpgradeDirs(const std::string &root) {
    DIR *d = opendir(root.c_str());
    if (!d) return 0;
    std::vector<std::string> names;
    // Names are collected and the directory closed before anything is removed, so readdir never
    // runs while entries are being deleted.
    while (struct dirent *e = readdir(d))
        if (IsUpgradeDirName(e->d_name)) names.push_back(e->d_name);
    closedir(d);
    int removed = 0;
    for (const std::string &name : names) {
        const std::string path = root + "/" + name;
        if (path == g_lockedDir) continue;
        struct stat st;
        // lstat does not follow a symbolic link, so only real directories owned by this user are
        // considered.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
            continue;
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A running upgrade holds its lock; only abandoned directories go.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && RemoveTree(path)) ++removed;
        close(fd);
    }
    return removed;
}

std::string MakeUpgradeDir(const std::string &root) {
    std::string templ = root + "/" + kUpgradeDirPrefix + "XXXXXX";
    std::vector<char> dir(templ.begin(), templ.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) return "";
    int fd = open(dir.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The new directory is removed when it cannot be locked, and errno from the failing call
        // is restored for the caller.
        int saved = errno;
        if (fd >= 0) close(fd);
        rmdir(dir.data());
        errno = saved;
        return "";
    }
    // One lock per process: an earlier lock is dropped, but its directory is not removed.
    if (g_lockFd >= 0) close(g_lockFd);
    g_lockFd = fd;
    g_lockedDir = dir.data();
    return g_lockedDir;
}

void ReleaseUpgradeDir(const std::string &dir) {
    if (dir.empty()) return;
    RemoveTree(dir);
    // The lock is dropped only after RemoveTree has run, so another process's cleanup skips the
    // directory while it is being removed.
    if (dir == g_lockedDir && g_lockFd >= 0) {
        close(g_lockFd);
        g_lockFd = -1;
        g_lockedDir.clear();
    }
}
