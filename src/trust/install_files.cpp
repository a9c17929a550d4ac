// Tools run with argument vectors, bounded reads, atomic replacement of
// installed files, tree removal and the installer's text rewrites.
#include "trust/install_files.h"

#include "support/fdio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Sets up the child's descriptors and limits, then runs the tool. Only
// async-signal-safe calls after fork.
void ExecTool(char *const *argv, const char *stdinPath, const char *stdoutPath) {
    int in = open(stdinPath ? stdinPath : "/dev/null", O_RDONLY);
    int out = stdoutPath ? open(stdoutPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)
                         : open("/dev/null", O_WRONLY);
    int err = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close_range(3, ~0u, 0);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (rlim_t)kToolFileSizeLimit;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv);
    _exit(127);
}

long MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Removes what an earlier write of `name` in `dir` left behind when it was
// killed between creating its temporary file and renaming it.
void RemoveStaleTemporaries(const std::string &dir, const std::string &name) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = "." + name + ".";
    while (struct dirent *e = readdir(d)) {
        if (strlen(e->d_name) == prefix.size() + 6 &&
            strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

int MakeWritable(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

}  // namespace

int RunProgram(const std::vector<std::string> &args, const char *stdinPath, const char *stdoutPath,
               int timeoutSeconds) {
    if (args.empty()) return -1;
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) ExecTool(argv.data(), stdinPath, stdoutPath);
    long deadline = MonotonicMs() + timeoutSeconds * 1000L;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (MonotonicMs() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ReadSmallFile(const std::string &path, size_t maxBytes, std::string &out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > maxBytes) {
        close(fd);
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out.size() + (size_t)n > maxBytes) {
            close(fd);
            out.clear();
            return false;
        }
        if (n == 0) break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return true;
}

bool WriteFileAtomically(const std::string &path, const void *data, size_t size, mode_t mode) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    RemoveStaleTemporaries(dir, name);
    std::string templ = dir + "/." + name + ".XXXXXX";
    std::vector<char> temp(templ.begin(), templ.end());
    temp.push_back('\0');
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data, size);
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.data(), path.c_str()) == 0) return true;
    int saved = errno;
    unlink(temp.data());
    errno = saved;
    return false;
}

bool MakeDirectories(const std::string &path, mode_t mode) {
    struct stat st;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = at == std::string::npos ? path : path.substr(0, at);
        if (!part.empty() && stat(part.c_str(), &st) != 0) mkdir(part.c_str(), mode);
        if (at == std::string::npos) break;
    }
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveTree(const std::string &dir) {
    if (dir.empty() || dir == "/") return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
    nftw(dir.c_str(), MakeWritable, 32, FTW_PHYS);
    nftw(dir.c_str(), RemoveEntry, 32, FTW_PHYS | FTW_DEPTH);
    return lstat(dir.c_str(), &st) != 0;
}

std::string RewriteInstalledVersion(const std::string &text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t lineEnd = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, lineEnd - start);
        for (size_t i = 0; i + 5 <= line.size(); ++i) {
            if (line[i] == '9' && line[i + 2] == '1' && line[i + 4] == '1') {
                line.replace(i, 5, "9.1.1812");
                break;
            }
        }
        out += line;
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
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
    for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
        out.append(text, at, hit - at).append(to);
    out.append(text, at, std::string::npos);
    return out;
}
