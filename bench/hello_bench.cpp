// Hello benchmark: the real launcher answering the extension's hello
// against the minimal host (bench/minimal_host.c), whole process each, run
// alternately so that both see the same machine state. Prints the median
// wall time of each, their ratio and the peak resident memory.
//
//   wexl_hello_bench [runs]            (default 41 runs of each)
//
// Both programs run in the same private test home, with the password
// database served by nss_wrapper, so the launcher's log goes there and
// never into the real user's home; the preload is paid by both alike.
#include "common/home.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct RunResult {
    bool ok = false;
    double ms = 0;
    long peakKiB = 0;
};

double NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The hello frame on standard input, the answer into `answerFile`; wall
// time from fork to reaping. ok: status 0 and exactly the 37-byte answer.
RunResult RunHello(const std::string &program, const std::string &frameFile,
                   const std::string &answerFile, const std::vector<char *> &envp) {
    RunResult r;
    double start = NowMs();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(frameFile.c_str(), O_RDONLY);
        int out = open(answerFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || null < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(null, 2);
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    if (pid < 0) return r;
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.ms = NowMs() - start;
    r.peakKiB = usage.ru_maxrss;
    std::string answer = wexltest::ReadFile(answerFile);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer.size() == 37 &&
           answer.compare(4, std::string::npos, "{\"message\": \"WEXL_HELLO_WEBPAGE\"}") == 0;
    return r;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string BesideSelf(const char *name) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return name;
    buf[n] = '\0';
    std::string dir(buf);
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 41;
    if (runs < 1) {
        fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 2;
    }
    std::string launcher = WEXL_BINARY;
    std::string host = BesideSelf("wexl_minimal_host");

    wexltest::TestHome home;
    std::string body = "{\"message\":\"WEBPAGE_HELLO_WEXL\"}";
    uint32_t length = (uint32_t)body.size();
    std::string frame(reinterpret_cast<const char *>(&length), 4);
    wexltest::WriteFile(home.file("hello.bin"), frame + body);

    // The environment of both: this one, with the test home's entries
    // taking the place of any of the same name.
    std::vector<std::string> entries = home.env();
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const std::string &h : home.env())
            if (h.compare(0, name.size() + 1, name + "=") == 0) overridden = true;
        if (!overridden) entries.push_back(entry);
    }
    std::vector<char *> envp;
    for (std::string &e : entries) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    std::string answer = home.file("answer.bin");
    // One unmeasured run of each warms the page cache.
    RunResult warmLauncher = RunHello(launcher, home.file("hello.bin"), answer, envp);
    RunResult warmHost = RunHello(host, home.file("hello.bin"), answer, envp);
    if (!warmLauncher.ok || !warmHost.ok) {
        fprintf(stderr, "warm-up failed: launcher %s, minimal host %s\n",
                warmLauncher.ok ? "ok" : "no answer", warmHost.ok ? "ok" : "no answer");
        return 1;
    }
    std::vector<double> launcherMs, hostMs;
    long launcherKiB = 0, hostKiB = 0;
    for (int i = 0; i < runs; ++i) {
        RunResult l = RunHello(launcher, home.file("hello.bin"), answer, envp);
        RunResult h = RunHello(host, home.file("hello.bin"), answer, envp);
        if (!l.ok || !h.ok) {
            fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
        launcherMs.push_back(l.ms);
        hostMs.push_back(h.ms);
        launcherKiB = std::max(launcherKiB, l.peakKiB);
        hostKiB = std::max(hostKiB, h.peakKiB);
    }
    double l = Median(launcherMs), h = Median(hostMs);
    printf("hello, %d runs each, alternating\n", runs);
    printf("  launcher       median %7.2f ms   peak %6ld KiB\n", l, launcherKiB);
    printf("  minimal host   median %7.2f ms   peak %6ld KiB\n", h, hostKiB);
    printf("  ratio          %.2f\n", l / h);
    return 0;
}
