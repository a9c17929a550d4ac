// Download benchmark: a whole-process Start of a Java-hosted application
// whose Java launcher archive is one large file on a local nginx, against
// what a script would do for the same file (curl, then `openssl dgst
// -sha256`). Both run as fresh processes, alternating, several times each.
// Reports the median wall time of both, their ratio and the peak resident
// memory of the launcher, which streams the archive to disk while it
// digests it.
//
//   wexl_download_bench [runs] [size in MiB]
#include "common/home.h"
#include "common/nginx_gateway.h"
#include "common/process.h"
#include "support/str.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char kJarPath[] = "zarn-cached/wexl/QuorvelJavaLauncher.jar";

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Base64(const std::string &bytes) {
    std::vector<char> out(4 * ((bytes.size() + 2) / 3) + 1);
    QXUtilBase64Encode((const unsigned char *)bytes.data(), (int)bytes.size(), out.data(),
                       (int)out.size());
    return out.data();
}

// The frame the extension sends for a Start of JGPM against the gateway.
std::string StartFrame(const wexltest::NginxGateway &gw) {
    std::string command =
        "-AppId \"JGPM\" -AppAction \"Start\" -LaunchParamsURL "
        "\"/jgpm/wexlparams.cgi?app=JGPM\" -ServerTokens \"DSID=bench0123456\" "
        "-Host \"" +
        gw.host() + ":" + std::to_string(gw.port()) + "\" -SrvCertMd5 \"" + gw.certMd5() +
        "\" -UserAgent \"Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0\" "
        "-Locale \"en-US\" -ServerVersion \"9.1.4\" -TimeStamp \"1700000000000\"";
    std::string body = "{\"message\":\"" + Base64(command) + "\"}";
    uint32_t n = (uint32_t)body.size();
    return std::string((const char *)&n, 4) + body;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 7;
    long mib = argc > 2 ? atol(argv[2]) : 64;
    if (runs < 1 || mib < 1) {
        fprintf(stderr, "usage: %s [runs] [size in MiB]\n", argv[0]);
        return 2;
    }
    wexltest::NginxGateway gw;
    if (!gw.ok()) {
        fprintf(stderr, "gateway: %s\n", gw.error().c_str());
        return 1;
    }
    std::string jar = gw.writeRandomFile(kJarPath, (size_t)mib << 20);
    std::string digest = wexltest::Sha256Hex(wexltest::ReadFile(jar));
    gw.writeFile("jgpm/wexlparams.cgi",
                 "<applet code=\"com.q.Main.class\" archive=\"a.jar\" codebase=\"/apps/,+x\">"
                 "<param name=\"QuorvelJavaLauncher\" value=\"" +
                     digest + "\"></applet>");
    gw.writeFile("apps/a.jar", "applet");
    if (!gw.start()) {
        fprintf(stderr, "gateway: %s\n", gw.error().c_str());
        return 1;
    }

    wexltest::TestHome home;
    std::string noJava = home.file("no-java");
    wexltest::ProcessOptions launcher;
    launcher.argv = {WEXL_LAUNCHER};
    launcher.env = home.env();
    launcher.env.push_back("JAVA_HOME=" + noJava);  // the run ends after the downloads
    launcher.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    launcher.input = StartFrame(gw);
    launcher.workingDir = home.path();
    launcher.timeoutMs = 120000;
    std::string scriptFile = home.file("script.jar");
    wexltest::ProcessOptions script;
    script.argv = {"/bin/sh", "-c",
                   "curl -sSfk -o '" + scriptFile + "' '" + gw.baseUrl() + "/" + kJarPath +
                       "' && openssl dgst -sha256 '" + scriptFile + "' >/dev/null"};
    script.timeoutMs = 120000;

    std::vector<double> ours, theirs;
    long peakKiB = 0;
    std::string installed = home.file("QuorvelJavaLauncher.jar");
    for (int i = 0; i <= runs; ++i) {  // run 0 warms the caches, unmeasured
        for (int side = 0; side < 2; ++side) {
            bool oursNow = (side == 0) == (i % 2 == 0);
            unlink(installed.c_str());
            unlink(scriptFile.c_str());
            wexltest::ProcessResult r = wexltest::RunProcess(oursNow ? launcher : script);
            bool ok =
                oursNow ? wexltest::ReadFile(installed).size() == (size_t)mib << 20 : r.status == 0;
            if (!ok) {
                fprintf(stderr, "%s failed in run %d (status %d)\n%s",
                        oursNow ? "launcher" : "script", i, r.status, r.err.c_str());
                return 1;
            }
            if (i == 0) continue;
            (oursNow ? ours : theirs).push_back(r.elapsedMs / 1000.0);
            if (oursNow) peakKiB = std::max(peakKiB, r.maxRssKb);
        }
    }
    double a = Median(ours), b = Median(theirs), ratio = a / b, peak = peakKiB / 1024.0;
    printf("file: %ld MiB, %d runs each, nginx on 127.0.0.1:%d\n", mib, runs, gw.port());
    printf("launcher Start (download + SHA-256 check):   median %.3f s\n", a);
    printf("curl + openssl dgst -sha256:                 median %.3f s\n", b);
    printf("ratio: %.3f (goal <= 1.05) %s\n", ratio, ratio <= 1.05 ? "met" : "NOT met");
    printf("peak resident memory, launcher: %.1f MiB (goal <= 32 MiB) %s\n", peak,
           peak <= 32 ? "met" : "NOT met");
    return 0;
}
