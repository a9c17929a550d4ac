// Java start benchmark: a whole-process Start of a Java-hosted application
// with three applet archives against a local nginx gateway (first frame in,
// certificate check, launch page, launcher archive and applets downloaded and
// checked, applet run in the embedded VM, VM destroyed, exit) side by side
// with bench/java_start_peer.sh, which fetches the launcher archive and the
// three applets with curl and runs the same applet class with java -cp.
// Reports both medians and their ratio.
//
//   wexl_java_start_bench [runs]
#include "java_start_common.h"

#include "common/home.h"
#include "common/nginx_gateway.h"
#include "common/paths.h"
#include "common/process.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace wexltest;
using namespace wexlbench;

namespace {

// CPU seconds (user + system) of the reaped children so far.
double ChildrenCpu() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 15;
    if (runs < 1) {
        fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 2;
    }
    std::string launcherJar, appletJar;
    if (!ReadBuiltArchives(launcherJar, appletJar)) return 1;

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
    const std::string input = StartFrame(host, gw.certMd5());
    std::string peerDir = scratch.file("peer");
    mkdir(peerDir.c_str(), 0700);
    const std::string peer = std::string(SourceDir()) + "/bench/java_start_peer.sh";
    const std::string applets = std::string("/") + kAppletDir;

    std::vector<double> ourCpu, peerCpu;
    // One launcher run in a fresh home (so that it downloads everything, as
    // the script does); answers its wall time, or a negative value.
    auto runLauncher = [&]() -> double {
        TestHome home;
        double start = Now(), cpu = ChildrenCpu();
        bool launched = RunLauncherStart(home, input);
        double seconds = Now() - start;
        ourCpu.push_back(ChildrenCpu() - cpu);
        return launched ? seconds : -1;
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
