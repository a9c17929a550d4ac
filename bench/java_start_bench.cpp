// Java start benchmark: a whole-process Start of a Java-hosted application
// with three applet archives against a local nginx gateway (first frame in,
// certificate check, launch page, launcher archive and applets downloaded and
// checked, applet run in the embedded VM, VM destroyed, exit) side by side
// with bench/java_start_peer.sh, which fetches the launcher archive and the
// three applets with curl and runs the same applet class with java -cp.
// Reports both medians and their ratio.
//
//   wexl_java_start_bench [runs]
#include "common/frames.h"
#include "common/home.h"
#include "common/nginx_gateway.h"
#include "common/paths.h"
#include "common/process.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace wexltest;

namespace {

const char kJdkHome[] = "/usr/lib/jvm/java-17-openjdk-amd64";
const char kAppletDir[] = "apps/,QXID=benchqxid,QXDID=benchqxdid+/";
const char kClass[] = "wexltest.TestRunnable";

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU seconds (user + system) of the reaped children so far.
double ChildrenCpu() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 15;
    if (runs < 1) {
        fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 2;
    }
    std::string javaDir = std::string(BuildDir()) + "/java/";
    std::string launcherJar = ReadFile(javaDir + "QuorvelJavaLauncher.jar");
    std::string appletJar = ReadFile(javaDir + "wexltest-applet.jar");
    if (launcherJar.empty() || appletJar.empty()) {
        fprintf(stderr, "build the wexl_java target first\n");
        return 1;
    }

    // The applet does the same in both: it gets no parameters that tell it
    // to record or print anything.
    TestHome scratch;  // the script's download directory
    NginxGateway gw;
    if (!gw.ok()) {
        fprintf(stderr, "gateway: %s\n", gw.error().c_str());
        return 1;
    }
    gw.writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", launcherJar);
    for (const char *name : {"one.jar", "two.jar", "three.jar"})
        gw.writeFile(std::string(kAppletDir) + name, appletJar);
    gw.writeFile("jgpm/wexlparams.cgi",
                 "<applet code=\"" + std::string(kClass) +
                     "\" archive=\"one.jar,two.jar,three.jar\" codebase=\"/apps/\">"
                     "<param name=\"QuorvelJavaLauncher\" value=\"" +
                     Sha256Hex(launcherJar) + "\"></applet>");
    gw.addLocation(
        "location = /jgpm/wexlparams.cgi { add_header Set-Cookie \"QXID=benchqxid; path=/\"; "
        "add_header Set-Cookie \"QXDID=benchqxdid; path=/\"; }");
    if (!gw.start()) {
        fprintf(stderr, "gateway: %s\n", gw.error().c_str());
        return 1;
    }
    const std::string host = gw.host() + ":" + std::to_string(gw.port());
    KeyValues command = {{"AppId", "JGPM"},
                         {"AppAction", "Start"},
                         {"LaunchParamsURL", "/jgpm/wexlparams.cgi?app=JGPM"},
                         {"ServerTokens", "DSID=bench0123456789"},
                         {"Host", host},
                         {"SrvCertMd5", gw.certMd5()},
                         {"UserAgent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0"},
                         {"Locale", "en-US"},
                         {"ServerVersion", "9.1.4"},
                         {"TimeStamp", "1700000000000"}};
    const std::string input = MessageFrame(EncodeCommand(command));
    std::string peerDir = scratch.file("peer");
    mkdir(peerDir.c_str(), 0700);
    const std::string peer = std::string(SourceDir()) + "/bench/java_start_peer.sh";
    const std::string applets = std::string("/") + kAppletDir;

    std::vector<double> ourCpu, peerCpu;
    // One launcher run in a fresh home (so that it downloads everything, as
    // the script does); answers its wall time, or a negative value.
    auto runLauncher = [&]() -> double {
        TestHome home;
        WriteFile(home.file("version.ini"), "WEXL version=9.1.4\n");
        ProcessOptions o;
        o.argv = {LauncherBinary()};
        o.env = home.env();
        o.env.push_back(std::string("JAVA_HOME=") + kJdkHome);
        o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "JAVA_TOOL_OPTIONS"};
        o.input = input;
        o.workingDir = home.path();
        double start = Now(), cpu = ChildrenCpu();
        ProcessResult r = RunProcess(o);
        double seconds = Now() - start;
        ourCpu.push_back(ChildrenCpu() - cpu);
        if (r.status != 0 || ReadFile(home.file("wexl.log"))
                                     .find("Quorvel Java Launcher sucessfully launched applet.") ==
                                 std::string::npos) {
            fprintf(stderr, "launcher run failed (%d):\n%s%s\n", r.status,
                    ReadFile(home.file("wexl.log")).c_str(), r.err.c_str());
            return -1;
        }
        return seconds;
    };
    auto runPeer = [&]() -> double {
        for (const char *f : {"QuorvelJavaLauncher.jar", "one.jar", "two.jar", "three.jar"})
            unlink((peerDir + "/" + f).c_str());
        ProcessOptions o;
        o.argv = {"/bin/sh",    peer,          peerDir,
                  gw.baseUrl(), gw.certPath(), std::string(kJdkHome) + "/bin/java",
                  applets,      kClass};
        o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "JAVA_TOOL_OPTIONS"};
        double start = Now(), cpu = ChildrenCpu();
        ProcessResult r = RunProcess(o);
        double seconds = Now() - start;
        peerCpu.push_back(ChildrenCpu() - cpu);
        if (r.status != 0) {
            fprintf(stderr, "script run failed (%d): %s\n", r.status, r.err.c_str());
            return -1;
        }
        return seconds;
    };

    // One unmeasured run of each warms the page cache and the binaries.
    if (runLauncher() < 0 || runPeer() < 0) return 1;
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        // Alternate the order so that neither side always runs first.
        for (int side = 0; side < 2; ++side) {
            bool oursNow = (side == 0) == (i % 2 == 0);
            double t = oursNow ? runLauncher() : runPeer();
            if (t < 0) return 1;
            (oursNow ? ours : theirs).push_back(t);
        }
    }
    double ourMedian = Median(ours), peerMedian = Median(theirs);
    double ratio = ourMedian / peerMedian;
    printf("Java start, 3 applet archives, %d runs each, nginx on 127.0.0.1:%d\n", runs, gw.port());
    printf("launcher (frame to exit, VM in process): median %.3f s\n", ourMedian);
    printf("script (curl + java -cp):                 median %.3f s\n", peerMedian);
    printf("fastest runs: launcher %.3f s, script %.3f s (ratio %.3f)\n",
           *std::min_element(ours.begin(), ours.end()),
           *std::min_element(theirs.begin(), theirs.end()),
           *std::min_element(ours.begin(), ours.end()) /
               *std::min_element(theirs.begin(), theirs.end()));
    printf("CPU time (user + system), medians: launcher %.3f s, script %.3f s\n", Median(ourCpu),
           Median(peerCpu));
    printf("ratio: %.3f (goal <= 0.80) %s\n", ratio, ratio <= 0.80 ? "met" : "NOT met");
    return 0;
}
