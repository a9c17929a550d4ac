// What the two Java Start benchmarks share: the clock and medians, the
// archives they serve, the Start command they send and one whole-process
// launcher run.
#ifndef WEXL_BENCH_JAVA_START_COMMON_H
#define WEXL_BENCH_JAVA_START_COMMON_H

#include "common/home.h"

#include <string>
#include <vector>

namespace wexlbench {

extern const char kJdkHome[];
// The applets' directory below nginx's root: the code base "/apps/" with the
// session cookies the launcher puts into the code base URL.
extern const char kAppletDir[];
extern const char kClass[];  // the test applet's class

// Seconds on the monotonic clock.
double Now();
// The median; 0 for none.
double Median(std::vector<double> v);

// The launcher archive and the test applet's archive of the build (java/);
// false, with a message, when the Java target was not built.
bool ReadBuiltArchives(std::string &launcherJar, std::string &appletJar);

// The framed Start of JGPM for the gateway at `host` ("addr:port") with the
// certificate digest `certMd5`, the launch page at
// /jgpm/wexlparams.cgi?app=JGPM.
std::string StartFrame(const std::string &host, const std::string &certMd5);

// Runs the launcher on `frame` in `home` (installed version 9.1.4, the JDK
// of kJdkHome) up to its exit; true when the applet was launched, otherwise
// false after printing the log.
bool RunLauncherStart(const wexltest::TestHome &home, const std::string &frame);

}  // namespace wexlbench

#endif  // WEXL_BENCH_JAVA_START_COMMON_H
