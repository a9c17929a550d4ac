// Page scanner benchmark: generated launch pages of 1, 2, 4 and 8 MiB in the
// shapes a hostile gateway would send (attributes packed without blanks,
// many lower-case parameters, a Parameter1 of backslashes), parsed by the
// launcher's scanner and, side by side, read once by a plain pass over the
// same bytes (strstr for the parameter marker: the floor any scanner pays).
// Prints the time per MiB of both and their ratio; both must stay flat as
// the page grows.
//
//   wexl_scanner_bench [runs]
#include "gwclient/applet_scanner.h"
#include "gwclient/qxclient.h"
#include "support/log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

double NowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string Packed(size_t bytes) {
    std::string page = "<applet ";
    while (page.size() < bytes) page += "x=\"v\"";
    return page + " code=\"A.class\"><param name=\"p\" value=\"v\">";
}

std::string Params(size_t bytes) {
    std::string page = "<applet code=\"A.class\" archive=\"a.jar\" codebase=\"/c/\">";
    for (int i = 0; page.size() < bytes; ++i)
        page += "<param name=p" + std::to_string(i) + " value=v>";
    return page;
}

std::string Slashes(size_t bytes) {
    return "x;startapp=C:" + std::string(bytes, '\\') + "a.exe;startdir=C:\\\\d;tail";
}

// The plain pass: every occurrence of the parameter marker, once.
size_t PlainPass(const std::string &page) {
    size_t n = 0;
    for (const char *p = strstr(page.c_str(), "param"); p; p = strstr(p + 1, "param")) ++n;
    return n;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    if (runs < 1) runs = 1;
    QXLogSetDefault(nullptr);  // no log: the scanner alone is measured
    struct Shape {
        const char *name;
        std::string (*make)(size_t);
        bool trim;
    } shapes[] = {{"packed attributes", Packed, false},
                  {"lower-case parameters", Params, false},
                  {"Parameter1 backslashes", Slashes, true}};
    printf("%-24s %6s %14s %14s %8s\n", "page", "MiB", "scanner ms/MiB", "plain ms/MiB", "ratio");
    volatile size_t sink = 0;
    for (const Shape &shape : shapes) {
        for (int mib : {1, 2, 4, 8}) {
            std::string page = shape.make((size_t)mib << 20);
            std::vector<double> scan, plain;
            for (int r = 0; r < runs; ++r) {
                double t0 = NowSeconds();
                if (shape.trim) {
                    QXStr value(page.c_str());
                    trimParameter1(value);
                    sink = sink + value.length();
                } else {
                    QXClient client;
                    QXHash *table = nullptr;
                    client.parseAppletTags(QXStr(page.c_str()), &table);
                    sink = sink + client.appletParams.count();
                }
                double t1 = NowSeconds();
                sink = sink + PlainPass(page);
                double t2 = NowSeconds();
                scan.push_back((t1 - t0) * 1000 / mib);
                plain.push_back((t2 - t1) * 1000 / mib);
            }
            double s = Median(scan), p = Median(plain);
            printf("%-24s %6d %14.2f %14.2f %8.1f\n", shape.name, mib, s, p, p > 0 ? s / p : 0);
        }
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("peak resident memory: %.1f MiB (the largest page is 8 MiB, held twice)\n",
           usage.ru_maxrss / 1024.0);
    return sink == 0 ? 1 : 0;
}
