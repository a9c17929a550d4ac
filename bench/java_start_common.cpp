// The shared parts of the Java Start benchmarks (java_start_common.h).
#include "java_start_common.h"

#include "common/frames.h"
#include "common/paths.h"
#include "common/process.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

using namespace wexltest;

namespace wexlbench {

const char kJdkHome[] = "/usr/lib/jvm/java-17-openjdk-amd64";
// The cookie pairs here must equal the QXID and QXDID cookies the benchmark's nginx sets on the
// launch page, because the applet archives are written under exactly this path.
const char kAppletDir[] = "apps/,QXID=benchqxid,QXDID=benchqxdid+/";
const char kClass[] = "wexltest.TestRunnable";

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds plus nanoseconds as a fraction, e.g. 2 s and 500000000 ns give 2.5.
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Median(std::vector<double> v) {
    // With no values this returns 0 instead of indexing an empty vector. For {3,1,2} the sorted
    // middle is 2; for {4,1,3,2} it is (2+3)/2 = 2.5.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool ReadBuiltArchives(std::string &launcherJar, std::string &appletJar) {
    std::string javaDir = std::string(BuildDir()) + "/java/";
    launcherJar = ReadFile(javaDir + "QuorvelJavaLauncher.jar");
    appletJar = ReadFile(javaDir + "wexltest-applet.jar");
    if (!launcherJar.empty() && !appletJar.empty()) return true;
    fprintf(stderr, "build the wexl_java target first\n");
    return false;
}

std::string StartFrame(const std::string &host, const std::string &certMd5) {
    return MessageFrame(EncodeCommand(
        GatewayCommand("Start", "JGPM", "/jgpm/wexlparams.cgi?app=JGPM", host, certMd5)));
}

bool RunLauncherStart(const TestHome &home, const std::string &frame) {
    WriteFile(home.file("version.ini"), "WEXL version=9.1.4\n");
    // Removing the old log keeps the success search below from finding a line left by an earlier
    // run.
    unlink(home.file("wexl.log").c_str());
    ProcessOptions o;
    o.argv = {LauncherBinary()};
    o.env = home.env();
    o.env.push_back(std::string("JAVA_HOME=") + kJdkHome);
    // The peer script's run clears the same three variables, so both sides start their VM alike.
    o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "JAVA_TOOL_OPTIONS"};
    o.input = frame;
    o.workingDir = home.path();
    o.timeoutMs = 60000;
    ProcessResult r = RunProcess(o);
    std::string log = ReadFile(home.file("wexl.log"));
    // Success needs both exit status 0 and this log line, matched character for character.
    if (r.status == 0 &&
        log.find("Quorvel Java Launcher sucessfully launched applet.") != std::string::npos)
        return true;
    fprintf(stderr, "launcher run failed (%d):\n%s%s\n", r.status, log.c_str(), r.err.c_str());
    return false;
}

}  // namespace wexlbench
