// Start over an emulated wide-area link: the launcher and nginx meet through
// WanRelay (a round trip of 50 and 100 ms, 20 Mbit/s each way unless told
// otherwise). The launch page (reached through a 302) names three applet
// archives of 1 MiB. Three runs alternate: a first Start in a fresh working
// directory, a second Start in that same directory, and the script of
// bench/wan_start_peer.sh (curl for the page, one curl --parallel for the
// archives, openssl dgst, java -cp). Prints the medians, the ratios to the
// script, the TLS connections and full/resumed handshakes per Start (from
// the relay, which reads each ServerHello), the requests (nginx's log, with
// its $ssl_session_reused) and bytes, and the floor of a first Start: five
// round trips (TCP, TLS, the page's 302 and 200, the archives) plus the
// payload at the link rate.
//
//   wexl_wan_start_bench [runs] [round trips in ms, comma-separated] [Mbit/s]
#include "wan_relay.h"

#include "java_start_common.h"

#include "common/home.h"
#include "common/nginx_gateway.h"
#include "common/paths.h"
#include "common/process.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace wexltest;
using namespace wexlbench;

namespace {

const size_t kArchiveSize = 1 << 20;

// The test applet's archive grown to `size` bytes with an uncompressed entry
// of random bytes (each archive different), made with the JDK's jar tool.
std::string PaddedArchive(const std::string &applet, size_t size, unsigned seed,
                          const std::string &scratch) {
    std::string jar = scratch + "/padded.jar", pad = scratch + "/pad.bin";
    WriteFile(jar, applet);
    std::mt19937 rng(seed);
    std::string bytes(size > applet.size() + 200 ? size - applet.size() - 200 : 1, '\0');
    for (char &c : bytes) c = (char)rng();
    WriteFile(pad, bytes);
    ProcessOptions o;
    o.argv = {std::string(kJdkHome) + "/bin/jar",
              "--update",
              "--file",
              jar,
              "--no-compress",
              "-C",
              scratch,
              "pad.bin"};
    ProcessResult r = RunProcess(o);
    if (r.status != 0) {
        fprintf(stderr, "jar: %s\n", r.err.c_str());
        return "";
    }
    return ReadFile(jar);
}

// What one run did on the link.
struct Sample {
    double seconds = 0;
    double connections = 0, full = 0, resumed = 0, unknown = 0;
    double requests = 0, reusedRequests = 0, bytesDown = 0, bytesUp = 0;
};

struct Series {
    std::vector<Sample> s;
    double median(double Sample::*f) const {
        std::vector<double> v;
        for (const Sample &x : s) v.push_back(x.*f);
        return Median(v);
    }
};

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 5;
    std::vector<int> rtts;
    for (std::string list = argc > 2 ? argv[2] : "50,100"; !list.empty();) {
        size_t comma = list.find(',');
        rtts.push_back(atoi(list.substr(0, comma).c_str()));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    double mbit = argc > 3 ? atof(argv[3]) : 20.0;
    if (runs < 1 || mbit <= 0 || rtts.empty() || *std::min_element(rtts.begin(), rtts.end()) < 0) {
        fprintf(stderr, "usage: %s [runs] [round trips ms, e.g. 50,100] [Mbit/s]\n", argv[0]);
        return 2;
    }
    const double rate = mbit * 1e6 / 8;

    std::string launcherJar, appletJar;
    if (!ReadBuiltArchives(launcherJar, appletJar)) return 1;
    TestHome scratch;
    NginxGateway gw;
    if (!gw.ok()) {
        fprintf(stderr, "gateway: %s\n", gw.error().c_str());
        return 1;
    }
    gw.writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", launcherJar);
    const char *names[] = {"one.jar", "two.jar", "three.jar"};
    size_t payload = launcherJar.size();
    for (unsigned i = 0; i < 3; ++i) {
        std::string archive = PaddedArchive(appletJar, kArchiveSize, 1000 + i, scratch.path());
        if (archive.empty()) return 1;
        gw.writeFile(std::string(kAppletDir) + names[i], archive);
        payload += archive.size();
    }
    std::string page = "<applet code=\"" + std::string(kClass) +
                       "\" archive=\"one.jar,two.jar,three.jar\" codebase=\"/apps/\">"
                       "<param name=\"QuorvelJavaLauncher\" value=\"" +
                       Sha256Hex(launcherJar) + "\"></applet>";
    payload += page.size();
    gw.writeFile("jgpm/applet.html", page);
    gw.addLocation(
        "location = /jgpm/wexlparams.cgi { return 302 /jgpm/applet.html$is_args$args; }");
    gw.addLocation(
        "location = /jgpm/applet.html { add_header Set-Cookie \"QXID=benchqxid; path=/\"; "
        "add_header Set-Cookie \"QXDID=benchqxdid; path=/\"; }");
    if (!gw.start()) {
        fprintf(stderr, "gateway: %s\n", gw.error().c_str());
        return 1;
    }
    const std::string peerScript = std::string(SourceDir()) + "/bench/wan_start_peer.sh";
    std::string peerDir = scratch.file("peer");
    mkdir(peerDir.c_str(), 0700);

    printf(
        "Start over an emulated link: %.1f Mbit/s each way, page + launcher archive + 3 "
        "applet archives = %.2f MiB, %d runs of each per round trip\n",
        mbit, payload / 1048576.0, runs);
    for (int rtt : rtts) {
        WanRelay relay(gw.port(), rtt, rate);
        if (!relay.port()) {
            fprintf(stderr, "relay: cannot listen\n");
            return 1;
        }
        const std::string host = "127.0.0.1:" + std::to_string(relay.port());
        const std::string input = StartFrame(host, gw.certMd5());

        // Runs `fn`, waits until the link is quiet, and answers what the run
        // did there; seconds < 0 when it failed.
        auto measure = [&](const std::function<bool()> &fn) {
            Sample s;
            WanCounts before = relay.counts();
            size_t logBefore = gw.accessLogEntries().size();
            double start = Now();
            bool ok = fn();
            s.seconds = ok ? Now() - start : -1;
            relay.waitIdle(5000);
            WanCounts after = relay.counts();
            s.connections = after.connections - before.connections;
            s.full = after.fullHandshakes - before.fullHandshakes;
            s.resumed = after.resumedHandshakes - before.resumedHandshakes;
            s.unknown = after.unknownHandshakes - before.unknownHandshakes;
            s.bytesDown = after.bytesDown - before.bytesDown;
            s.bytesUp = after.bytesUp - before.bytesUp;
            std::vector<AccessLogEntry> log = gw.accessLogEntries();
            for (size_t i = logBefore; i < log.size(); ++i) {
                ++s.requests;
                if (log[i].sessionReused) ++s.reusedRequests;
            }
            return s;
        };
        std::unique_ptr<TestHome> home;
        auto launcher = [&]() { return RunLauncherStart(*home, input); };
        auto firstStart = [&]() {
            home.reset(new TestHome());
            return launcher();
        };
        auto script = [&]() {
            for (const char *f :
                 {"page.html", "QuorvelJavaLauncher.jar", "one.jar", "two.jar", "three.jar"})
                unlink((peerDir + "/" + f).c_str());
            ProcessOptions o;
            o.argv = {"/bin/sh",
                      peerScript,
                      peerDir,
                      "https://" + host,
                      gw.certPath(),
                      std::string(kJdkHome) + "/bin/java",
                      "/jgpm/wexlparams.cgi?app=JGPM",
                      std::string("/") + kAppletDir,
                      kClass,
                      Sha256Hex(launcherJar)};
            o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "JAVA_TOOL_OPTIONS"};
            o.timeoutMs = 60000;
            ProcessResult r = RunProcess(o);
            if (r.status != 0)
                fprintf(stderr, "script run failed (%d): %s\n", r.status, r.err.c_str());
            return r.status == 0;
        };

        // One unmeasured round warms the page cache, the binaries and the JDK.
        if (measure(firstStart).seconds < 0 || measure(launcher).seconds < 0 ||
            measure(script).seconds < 0)
            return 1;
        Series first, second, peer;
        for (int i = 0; i < runs; ++i) {
            // The script goes first every other round.
            if (i % 2) {
                peer.s.push_back(measure(script));
                if (peer.s.back().seconds < 0) return 1;
            }
            first.s.push_back(measure(firstStart));
            if (first.s.back().seconds < 0) return 1;
            second.s.push_back(measure(launcher));
            if (second.s.back().seconds < 0) return 1;
            if (i % 2 == 0) {
                peer.s.push_back(measure(script));
                if (peer.s.back().seconds < 0) return 1;
            }
        }
        double peerMedian = peer.median(&Sample::seconds);
        double floor = 5 * rtt / 1000.0 + payload / rate;
        printf("\nround trip %d ms (one-way delay %.1f ms), medians of %d runs:\n", rtt, rtt / 2.0,
               runs);
        printf("  %-14s %8s %9s %6s %5s %8s %9s %13s %11s %9s\n", "", "seconds", "vs script", "TLS",
               "full", "resumed", "requests", "(on resumed)", "bytes down", "bytes up");
        struct {
            const char *name;
            const Series *s;
        } rows[] = {{"first Start", &first}, {"second Start", &second}, {"script", &peer}};
        for (auto &row : rows) {
            const Series &s = *row.s;
            printf("  %-14s %8.3f %8.3fx %6.0f %5.0f %8.0f %9.0f %13.0f %11.0f %9.0f\n", row.name,
                   s.median(&Sample::seconds), s.median(&Sample::seconds) / peerMedian,
                   s.median(&Sample::connections), s.median(&Sample::full),
                   s.median(&Sample::resumed), s.median(&Sample::requests),
                   s.median(&Sample::reusedRequests), s.median(&Sample::bytesDown),
                   s.median(&Sample::bytesUp));
        }
        double firstMedian = first.median(&Sample::seconds);
        double secondMedian = second.median(&Sample::seconds);
        printf(
            "  floor of a first Start: 5 round trips + %zu bytes at %.1f Mbit/s = %.3f s; "
            "first Start = %.2fx the floor\n",
            payload, mbit, floor, firstMedian / floor);
        if (rtt == 50) {
            double maxFull = 0;
            for (const Series *s : {&first, &second})
                for (const Sample &x : s->s) maxFull = std::max(maxFull, x.full);
            printf(
                "  goals: first <= 0.95x script %s, first <= 1.1x floor %s, second <= 0.3x "
                "script %s, at most one full TLS handshake per Start %s\n",
                firstMedian <= 0.95 * peerMedian ? "met" : "NOT met",
                firstMedian <= 1.1 * floor ? "met" : "NOT met",
                secondMedian <= 0.3 * peerMedian ? "met" : "NOT met",
                maxFull <= 1 ? "met" : "NOT met");
        }
        fflush(stdout);
    }
    return 0;
}
