// Child processes for the process-level tests.
#include "common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>

extern char **environ;

namespace wexltest {

namespace {

// Merges the inherited environment with the `add` entries, then drops every name listed in
// `unset`. A later entry with the same name replaces the earlier text but keeps the name's first
// position. E.g. inherited PATH=/bin and HOME=/h, add HOME=/x and LANG=C, unset PATH: the result
// is HOME=/x, LANG=C. An entry without '=' is keyed by its whole text.
std::vector<std::string> BuildEnv(const std::vector<std::string> &add,
                                  const std::vector<std::string> &unset) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    auto put = [&](const std::string &entry) {
        size_t eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (!vars.count(name)) order.push_back(name);
        vars[name] = entry;
    };
    for (char **e = environ; *e; ++e) put(*e);
    for (const std::string &e : add) put(e);
    std::vector<std::string> out;
    for (const std::string &name : order) {
        bool drop = false;
        for (const std::string &u : unset) drop |= (u == name);
        if (!drop) out.push_back(vars[name]);
    }
    return out;
}

// The pointers point into the strings of `v` and stay valid only while `v` lives unchanged. That
// is why callers copy argv into a local vector first.
std::vector<char *> CStrings(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (std::string &s : v) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

}  // namespace

ProcessResult RunProcess(const ProcessOptions &options) {
    ProcessResult result;
    int in[2], out[2], err[2];
    // All three pipes are close-on-exec, so the child keeps only the dup2 copies on 0, 1 and 2.
    // When pipe2 fails, no child is started and status stays -1.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
    std::vector<std::string> argv = options.argv;
    std::vector<std::string> env = BuildEnv(options.env, options.unsetEnv);
    // The argument and environment arrays are built before fork, so the child only has to call
    // dup2, chdir, execve and _exit.
    std::vector<char *> cargv = CStrings(argv), cenv = CStrings(env);
    long startedMs = NowMs();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Exit 126 means the working directory could not be entered, and 127 means execve failed.
        // execve does no PATH lookup, so argv[0] must be a path.
        if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that exits before reading all its input would otherwise kill this process with
    // SIGPIPE. With the signal ignored, the write fails instead and standard input is dropped.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int inFd = in[1];
    // With no input to send, the child sees end of file at once.
    if (options.input.empty() && options.closeInput) {
        close(inFd);
        inFd = -1;
    }
    // The pipes are made non-blocking, so a short read or a partial write after poll never stalls
    // the loop.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
    long deadline = NowMs() + options.timeoutMs;
    // 0 means no signal is due. The value is reset to 0 once the signal is sent, so it is sent
    // only once.
    long signalAt = options.signalAfterMs > 0 ? NowMs() + options.signalAfterMs : 0;
    bool outOpen = true, errOpen = true;
    // The loop ends when both output pipes reach end of file. That happens once every process
    // holding them has closed them, which is not necessarily the moment the child exits.
    while (outOpen || errOpen) {
        if (signalAt && NowMs() >= signalAt) {
            kill(pid, options.signal);
            signalAt = 0;
        }
        long left = deadline - NowMs();
        // The wait is shortened so the loop wakes just after signalAt. E.g. with the deadline
        // 30000 ms away and the signal due in 500 ms, left becomes 501.
        if (signalAt && signalAt - NowMs() < left) left = signalAt - NowMs() + 1;
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) {
            fds[n] = {out[0], POLLIN, 0};
            outIdx = n++;
        }
        if (errOpen) {
            fds[n] = {err[0], POLLIN, 0};
            errIdx = n++;
        }
        if (inFd >= 0 && written < options.input.size()) {
            fds[n] = {inFd, POLLOUT, 0};
            inIdx = n++;
        }
        // poll waits at most 200 ms, so the deadline and signal checks run even without I/O.
        int r = poll(fds, n, (int)(left > 200 ? 200 : left));
        if (r < 0 && errno != EINTR) break;
        char buf[65536];
        // Any revents, POLLHUP included, leads to a read. A read of 0 bytes, or an error other
        // than EAGAIN, ends that stream.
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0)
                result.out.append(buf, k);
            else if (k == 0 || errno != EAGAIN)
                outOpen = false;
        }
        if (errIdx >= 0 && fds[errIdx].revents) {
            ssize_t k = read(err[0], buf, sizeof buf);
            if (k > 0)
                result.err.append(buf, k);
            else if (k == 0 || errno != EAGAIN)
                errOpen = false;
        }
        // Partial writes advance `written`. A write error such as EPIPE closes stdin and discards
        // the rest of the input.
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t k = write(inFd, options.input.data() + written, options.input.size() - written);
            if (k > 0)
                written += k;
            else if (k < 0 && errno != EAGAIN) {
                close(inFd);
                inFd = -1;
            }
            // Closing right after the last byte gives the child end of file. With closeInput
            // false, stdin stays open until the output loop ends.
            if (inFd >= 0 && written == options.input.size() && options.closeInput) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    int st = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    // wait4 is retried on EINTR and reaps the child even after SIGKILL. On Linux, ru_maxrss is in
    // kilobytes.
    while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {
    }
    result.maxRssKb = usage.ru_maxrss;
    result.elapsedMs = NowMs() - startedMs;
    // A child killed after the timeout ends with timedOut true, signal 9 and status -1.
    if (WIFEXITED(st)) result.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) result.signal = WTERMSIG(st);
    return result;
}

// The child gets /dev/null as stdin and the truncated log file as stdout and stderr. If the log
// cannot be opened, the child writes to the parent's outputs. Answers fork's result, which is -1
// when fork failed.
int StartBackground(const std::vector<std::string> &argvIn, const std::vector<std::string> &envIn,
                    const std::string &logFile) {
    std::vector<std::string> argv = argvIn;
    std::vector<std::string> env = BuildEnv(envIn, {});
    std::vector<char *> cargv = CStrings(argv), cenv = CStrings(env);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // setpgid(0, 0) makes the child's pid its group id, which StopBackgroundGroup's kill(-pid)
        // relies on.
        setpgid(0, 0);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    return pid;
}

void StopBackground(int pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // The loop polls up to 50 times, 20 ms apart, giving about 1 s of grace before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
}

void StopBackgroundGroup(int pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    int st;
    // The loop allows about 2 s and stops early once the leader has exited. Its descendants may
    // still be running, so the group gets SIGKILL either way.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) break;
        usleep(20000);
    }
    // Whatever of the group is still there (the leader too) goes now.
    kill(-pid, SIGKILL);
    waitpid(pid, &st, 0);
}

// The clock is monotonic, so wall-clock changes never move deadlines. E.g. 3 s and 250000000 ns
// give 3250.
long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace wexltest
