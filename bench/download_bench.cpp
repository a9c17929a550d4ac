// Download benchmark: one large file from a local nginx, fetched in turn by
// the gateway client (QXClient::httpGet, in a fresh process per run, as the
// launcher would) and by curl, several runs each. Reports the median wall
// time of both, their ratio, and the peak resident memory of the client
// processes.
//
//   wexl_download_bench [runs] [size in MiB]
//   wexl_download_bench --fetch <port> <path> <expected bytes>   (one run)
#include "common/nginx_gateway.h"
#include "gwclient/qxclient.h"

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

const char kCurl[] = "/usr/bin/curl";
const char kPath[] = "/bench.bin";

// One run of the gateway client: exit status 0 when the whole body came.
int Fetch(int port, const char *path, long expected) {
    QXClient client;
    std::string url = "https://127.0.0.1:" + std::to_string(port);
    client.setURL(url.c_str());
    QXStr body;
    int rc = client.httpGet(path, body);
    if (rc != QXCLIENT_E_SUCCESS) {
        fprintf(stderr, "httpGet failed: %d\n", rc);
        return 1;
    }
    if (body.length() != expected) {
        fprintf(stderr, "body has %d bytes, expected %ld\n", body.length(), expected);
        return 1;
    }
    return 0;
}

struct RunResult {
    bool ok = false;
    double seconds = 0;
    long peakKiB = 0;
};

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs a program to its end; wall time from fork to reaping, peak RSS of
// the child from wait4.
RunResult RunTimed(const std::vector<std::string> &argv) {
    std::vector<char *> cargv;
    for (const std::string &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    RunResult r;
    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    if (pid < 0) return r;
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof(usage));
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.seconds = Now() - start;
    r.peakKiB = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--fetch") == 0) {
        return Fetch(atoi(argv[2]), argv[3], atol(argv[4]));
    }
    int runs = argc > 1 ? atoi(argv[1]) : 7;
    long mib = argc > 2 ? atol(argv[2]) : 64;
    if (runs < 1 || mib < 1) {
        fprintf(stderr, "usage: %s [runs] [size in MiB]\n", argv[0]);
        return 2;
    }
    long size = mib * 1024 * 1024;

    wexltest::NginxGateway gw;
    if (!gw.ok()) {
        fprintf(stderr, "gateway: %s\n", gw.error().c_str());
        return 1;
    }
    gw.writeRandomFile(kPath + 1, (size_t)size);
    if (!gw.start()) {
        fprintf(stderr, "gateway: %s\n", gw.error().c_str());
        return 1;
    }
    std::string self = SelfPath();
    std::string url = gw.baseUrl() + kPath;
    std::vector<std::string> ours = {self, "--fetch", std::to_string(gw.port()), kPath,
                                     std::to_string(size)};
    std::vector<std::string> curl = {kCurl, "-sSfk", "-o", "/dev/null", url};

    // One unmeasured run of each warms the page cache and the binaries.
    if (!RunTimed(ours).ok || !RunTimed(curl).ok) {
        fprintf(stderr, "warm-up download failed\n");
        return 1;
    }
    std::vector<double> ourTimes, curlTimes;
    long ourPeak = 0, curlPeak = 0;
    for (int i = 0; i < runs; ++i) {
        // Alternate the order so that neither side always runs first.
        for (int side = 0; side < 2; ++side) {
            bool oursNow = (side == 0) == (i % 2 == 0);
            RunResult r = RunTimed(oursNow ? ours : curl);
            if (!r.ok) {
                fprintf(stderr, "%s download failed in run %d\n",
                        oursNow ? "gateway client" : "curl", i + 1);
                return 1;
            }
            (oursNow ? ourTimes : curlTimes).push_back(r.seconds);
            long &peak = oursNow ? ourPeak : curlPeak;
            peak = std::max(peak, r.peakKiB);
        }
    }

    double ourMedian = Median(ourTimes), curlMedian = Median(curlTimes);
    double ratio = ourMedian / curlMedian;
    double peakMiB = ourPeak / 1024.0;
    double limitMiB = 1.5 * mib + 16;
    printf("file: %ld MiB, %d runs each, nginx on 127.0.0.1:%d\n", mib, runs, gw.port());
    printf("gateway client (QXClient::httpGet): median %.3f s\n", ourMedian);
    printf("curl:                               median %.3f s\n", curlMedian);
    printf("ratio: %.3f (goal <= 1.10) %s\n", ratio, ratio <= 1.10 ? "met" : "NOT met");
    printf("peak resident memory, gateway client: %.1f MiB (goal <= %.1f MiB) %s\n", peakMiB,
           limitMiB, peakMiB <= limitMiB ? "met" : "NOT met");
    printf("peak resident memory, curl:           %.1f MiB\n", curlPeak / 1024.0);
    return 0;
}
