// The fault matrix: a whole-process Start of a Java-hosted application
// against the scripted gateway while one thing goes wrong at a time (the
// network, the gateway, the disk, the extension, a signal). Every row ends
// as the launcher promises, within its time budget (the time-outs that
// apply plus a margin), with no partial file at a final path, and the
// launcher still answers the next hello in the same home.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/frames.h"
#include "common/home.h"
#include "common/scripted_peer.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/tree.h"

using namespace wexltest;

namespace {

const std::string kJar(3 << 20, 'J');
const char kHelloAnswer[] = "{\"message\": \"WEXL_HELLO_WEBPAGE\"}";

std::string Page() {
    return "<applet code=\"com.q.Main.class\" archive=\"a.jar\" codebase=\"/apps/,+x\">"
           "<param name=\"QuorvelJavaLauncher\" value=\"" +
           Sha256Hex(kJar) + "\"></applet>";
}

PeerAnswer Raw(const std::vector<std::string> &chunks, int pauseMs, bool closeAfter) {
    return PeerAnswer::Raw(chunks, pauseMs, closeAfter);
}

// A home on a small tmpfs (root only), removed with the object.
class SmallDiskHome {
public:
    SmallDiskHome() {
        char tmpl[] = "/tmp/wexl-fullhome-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        m_dir = tmpl;
        if (mount("wexltest", m_dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
            m_error = strerror(errno);
            return;
        }
        m_mounted = true;
        m_home.reset(new TestHome(m_dir));
    }
    ~SmallDiskHome() {
        m_home.reset();
        if (m_mounted) umount(m_dir.c_str());
        if (!m_dir.empty()) rmdir(m_dir.c_str());
    }
    TestHome *home() { return m_home.get(); }
    const std::string &error() const { return m_error; }

private:
    std::string m_dir, m_error;
    bool m_mounted = false;
    std::unique_ptr<TestHome> m_home;
};

TEST(FaultMatrix, EveryRowEndsCleanlyAndTheNextHelloIsAnswered) {
    ScriptedPeer gw(ScriptedPeer::Options::Gateway());
    ASSERT_TRUE(gw.ok());
    int silent = -1, silentPort = 0;
    silent = ListenLoopback(4, &silentPort);  // accepts TCP, never speaks TLS
    ASSERT_GE(silent, 0);
    RefusingLoopbackPort refused;
    std::string jarPath = "/zarn-cached/wexl/QuorvelJavaLauncher.jar";

    struct Row {
        const char *name;
        std::function<void()> setup;
        std::string host;        // empty: the scripted gateway
        std::string input;       // empty: the Start frame
        int status;              // exit status, or -1 for a death by SIGTERM
        const char *logLine;     // a line the run must have written
        int budgetMs;            // the time-outs that apply, plus a margin
        int sigtermAfterMs = 0;  // > 0: SIGTERM this long after the start
        bool smallDisk = false;
    } rows[] = {
        {"refused port", [] {}, "127.0.0.1:" + std::to_string(refused.port()), "", 255,
         "Unable to make a secure connection with server", 10000},
        {"handshake never completes (60 s time-out)", [] {},
         "127.0.0.1:" + std::to_string(silentPort), "", 255,
         "Unable to make a secure connection with server", 75000},
        {"head stalls (30 s time-out)",
         [&] { gw.route("/page/", Raw({"HTTP/1.1 200 OK\r\nContent-Le"}, 0, false)); }, "", "", 255,
         "queryJavaAppLaunchParams failed", 45000},
        {"body cut short with Content-Length",
         [&] { gw.route(jarPath, PeerAnswer::LyingLength(kJar.size(), 70000)); }, "", "", 255,
         "getResponse failed from /zarn-cached/wexl/QuorvelJavaLauncher.jar", 10000},
        {"body cut short without Content-Length",
         [&] {
             gw.route(jarPath,
                      Raw({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kJar.substr(0, 70000)},
                          0, true));
         },
         "", "", 255, "DownloadQuorvelJavaLauncher() failed to verify  SHA-256 checksum.", 10000},
        {"five 302 answers",
         [&] {
             gw.route("/page/", Raw({"HTTP/1.1 302 Found\r\nLocation: /page/again\r\n"
                                     "Content-Length: 0\r\n\r\n"},
                                    0, false));
         },
         "", "", 255, "occurred while contacting server.resp code = 302", 10000},
        {"certificate changed between connections", [&] { gw.otherCertificateFrom(1); }, "", "",
         255, "unable to open URL", 10000},
        {"disk full while the download is written", [] {}, "", "", 255,
         "write downloaded file failed", 10000, 0, true},
        {"extension closes the pipe mid-frame", [] {}, "", "first-bytes", 0,
         "No more input from extension. Exiting", 5000},
        {"SIGTERM during a download",
         [&] {
             std::vector<std::string> chunks = {
                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kJar.size()) + "\r\n\r\n"};
             for (size_t at = 0; at < kJar.size(); at += kJar.size() / 40)
                 chunks.push_back(kJar.substr(at, kJar.size() / 40));
             gw.route(jarPath, Raw(chunks, 200, true));
         },
         "", "", -1, "HttpDownload inside =  /zarn-cached/wexl/QuorvelJavaLauncher.jar", 10000,
         1500},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        gw.clearRoutes();
        gw.otherCertificateFrom(-1);
        gw.route("/page/", PeerAnswer::Page(Page()));
        gw.route(jarPath, PeerAnswer::Page(kJar));
        gw.route("/apps/", PeerAnswer::Page("applet"));
        row.setup();

        TestHome plainHome;
        SmallDiskHome smallDisk;
        TestHome *home = &plainHome;
        if (row.smallDisk) {
            if (!smallDisk.home()) {
                std::cout << "[ SKIPPED  ] row '" << row.name
                          << "': no tmpfs can be mounted here: " << smallDisk.error() << "\n";
                continue;
            }
            home = smallDisk.home();
        }
        WriteFile(home->file("version.ini"), "WEXL version=9.1.4\n");
        KeyValues command =
            With(GatewayCommand("Start", "JGPM", "/page/wexlparams.cgi?app=JGPM",
                                row.host.empty() ? gw.host() : row.host, gw.certMd5()),
                 "ServerTokens", "DSID=matrixSession01");
        std::string frame = MessageFrame(EncodeCommand(command));
        std::string input = row.input.empty() ? frame : frame.substr(0, 20);
        LauncherRun run =
            RunLauncher(*home, input, {}, {}, row.budgetMs + 5000, row.sigtermAfterMs);

        EXPECT_FALSE(run.process.timedOut);
        if (row.status >= 0) {
            EXPECT_EQ(run.process.status, row.status) << run.log;
        } else {
            EXPECT_EQ(run.process.signal, SIGTERM) << run.log;
        }
        EXPECT_TRUE(run.Has(row.logLine)) << run.log;
        EXPECT_LE(run.process.elapsedMs, row.budgetMs);
        // Final paths hold a whole file or none.
        std::string jar = ReadFile(home->file("QuorvelJavaLauncher.jar"));
        EXPECT_TRUE(jar.empty() || jar == kJar) << jar.size();
        std::string applet = ReadFile(home->file("applets/apps/a.jar"));
        EXPECT_TRUE(applet.empty() || applet == "applet");
        // Leftover temporary files only where the process was killed.
        if (row.status >= 0) {
            for (const std::string &name : ListDir(home->path()))
                EXPECT_EQ(name.find("wexl-download"), std::string::npos) << name;
        }

        unlink(home->file("wexl.log").c_str());  // room on the small disk
        LauncherRun hello = RunLauncher(*home, MessageFrame("WEBPAGE_HELLO_WEXL"));
        EXPECT_EQ(hello.process.status, 0);
        EXPECT_EQ(hello.process.out, FrameWithLength(33, kHelloAnswer));
    }
    close(silent);
}

}  // namespace
