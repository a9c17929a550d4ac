// Bounded reads, atomic replacement of installed files, tree removal and
// the installer's texts.
#include "trust/install_files.h"

#include "support/fdio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Removes what an earlier write of `name` in `dir` left behind when it was
// killed between creating its temporary file and renaming it.
void RemoveStaleTemporaries(const std::string &dir, const std::string &name) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = "." + name + ".";
    // Only names of the template's exact shape match: a dot, the name, a dot and mkostemp's six
    // characters, such as .version.ini.a1B2c3 for version.ini. Other files in the folder are left
    // alone.
    while (struct dirent *e = readdir(d)) {
        if (strlen(e->d_name) == prefix.size() + 6 &&
            strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// This pre-order pass gives the owner rwx on every directory, unreadable ones included, so the
// depth-first pass after it can list and empty them.
int MakeWritable(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

// Entries arrive depth-first, so each directory comes after its contents; returning 0 keeps the
// walk going past entries that cannot be removed.
int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

}  // namespace

bool ReadSmallFile(const std::string &path, size_t maxBytes, std::string &out) {
    return ReadRegularFile(path, maxBytes, out, false);
}

bool WriteFileAtomically(const std::string &path, const void *data, size_t size, mode_t mode) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    RemoveStaleTemporaries(dir, name);
    // The temporary lies in the target's own directory, so the rename stays on one file system;
    // mkostemp rewrites the template in place, hence the writable, NUL-terminated copy.
    std::string templ = dir + "/." + name + ".XXXXXX";
    std::vector<char> temp(templ.begin(), templ.end());
    temp.push_back('\0');
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data, size);
    // fchmod is needed because mkostemp creates the file 0600, and fsync makes the data reach disk
    // before the name changes; once a step fails, the calls after it are skipped.
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.data(), path.c_str()) == 0) return true;
    // errno is kept across the unlink, so the caller sees the error of the step that failed.
    int saved = errno;
    unlink(temp.data());
    errno = saved;
    return false;
}

bool MakeDirectories(const std::string &path, mode_t mode) {
    struct stat st;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = at == std::string::npos ? path : path.substr(0, at);
        // mkdir failures are not checked here; only the final stat decides. For /home/u/a, the
        // loop tries /home, /home/u and /home/u/a.
        if (!part.empty() && stat(part.c_str(), &st) != 0) mkdir(part.c_str(), mode);
        if (at == std::string::npos) break;
    }
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveTree(const std::string &dir) {
    if (dir.empty() || dir == "/") return false;
    struct stat st;
    // A tree that is already missing counts as removed; any other lstat error is a failure.
    if (lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
    nftw(dir.c_str(), MakeWritable, 32, FTW_PHYS);
    nftw(dir.c_str(), RemoveEntry, 32, FTW_PHYS | FTW_DEPTH);
    return lstat(dir.c_str(), &st) != 0;
}

std::string InstalledVersion(const std::string &version) {
    return version == "9.1.1" ? "9.1.1812" : version;
}

std::string InstalledVersionFileText(const std::string &version) {
    return "WEXL version=" + InstalledVersion(version) + "\n";
}

std::string JsonStringContent(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string ReplaceAll(const std::string &text, const std::string &from, const std::string &to) {
    if (from.empty()) return text;
    std::string out;
    size_t at = 0;
    // The search resumes after each match, so replaced text is never rescanned: "aaa" with "aa"
    // replaced by "b" gives "ba".
    for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
        out.append(text, at, hit - at).append(to);
    out.append(text, at, std::string::npos);
    return out;
}
