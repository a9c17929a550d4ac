// Real browsers drive the launcher through native messaging: Debian's
// Chromium (headless, a profile of the test's own) and Firefox ESR (through
// web-ext) load the test extension of tests/launcher/browser, whose
// background script runs its cases against the launcher's host and hands
// each result to a second host that writes it to a file. The launcher's
// host "path" is a wrapper that runs the launcher installed in a test home
// (nss_wrapper) as the install step lays it out, and records each run's exit
// status. One browser start per test: the cases run in one go and are
// checked one by one.
#include <gtest/gtest.h>
#include <jansson.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/frames.h"
#include "common/home.h"
#include "common/nginx_gateway.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/signing.h"

using namespace wexltest;

namespace {

// The launchers here load the Java VM: no leak check at their exit.
const bool kJavaVmInChildren = (wexltest::SetChildLeakCheck(false), true);

// The id that Chromium derives from the "key" of manifest.chromium.json.
const char kChromiumExtensionId[] = "ifjfpolcinmiiaekjmhgjfcncjcjklid";
const char kFirefoxExtensionId[] = "browsertest@wexllinux.test";
const char kHostName[] = "wexllinux";
const char kReportHostName[] = "wexltest_report";
const char kJdkHome[] = "/usr/lib/jvm/java-17-openjdk-amd64";
const char kAppletDir[] = "apps/,QXID=qxsecret42,QXDID=qdsecret43+/";
const char kUserAgent[] = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0";
// The whole run of a browser: its start, six launcher processes (a Java VM
// and an upgrade among them) and its end. The cases report well within it.
const long kBrowserBudgetMs = 240000;
const long kQuietLimitMs = 100000;

std::string BrowserSourceDir() {
    return std::string(SourceDir()) + "/tests/launcher/browser";
}

std::string MakeDir(const char *tag) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wexl-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

void RunCommand(const std::vector<std::string> &argv) {
    ProcessOptions o;
    o.argv = argv;
    RunProcess(o);
}

void WriteExecutable(const std::string &path, const std::string &text) {
    WriteFile(path, text);
    chmod(path.c_str(), 0755);
}

// What the extension reported for one case.
struct CaseReport {
    bool present = false;
    std::string answer;                       // "hello": the answer's "message"
    std::vector<std::string> replies;         // port cases: every message the port received
    std::string end;                          // port cases: how the port ended
    std::vector<std::string> resumedReplies;  // "upgrade": the port of the resumed command
    std::string resumedEnd;
    std::string error;
    std::string raw;
};

std::string JsonText(json_t *object, const char *key) {
    json_t *v = json_object_get(object, key);
    return json_is_string(v) ? json_string_value(v) : std::string();
}

// One browser run against a fresh gateway and a fresh launcher home.
class BrowserRun {
public:
    BrowserRun() {
        m_work = MakeDir("browser");
        m_ext = m_work + "/extension";
        m_browserHome = m_work + "/browser-home";
        mkdir(m_ext.c_str(), 0700);
        mkdir(m_browserHome.c_str(), 0700);
        mkdir((m_work + "/tmp").c_str(), 0700);
    }
    ~BrowserRun() {
        if (!m_work.empty() && m_work.find("/wexl-browser-") != std::string::npos &&
            !getenv("WEXL_KEEP_BROWSER_RUN"))
            RunCommand({"/bin/rm", "-rf", m_work});
    }

    // The launcher as the install step leaves it in the home: bin/ with the
    // executable, version.ini and cert/domain.crt. The gateway serves the
    // real Java launcher archive and the test applet for a Java-hosted
    // application, and a signed package of a newer launcher.
    bool InstallAndStartGateway() {
        if (!m_gw.ok()) return Fail(m_gw.error());
        if (!m_shop.ok()) return Fail(m_shop.error());
        Signer signer = m_shop.makeSigner("good", "/CN=Quorvel Launcher Signing");
        if (signer.cert.empty()) return Fail(m_shop.error());
        RunCommand({"/bin/mkdir", "-p", BinDir() + "/cert"});
        RunCommand({"/bin/cp", LauncherBinary(), BinDir() + "/wexllinux"});
        for (const std::string &module : LauncherModules())
            RunCommand({"/bin/cp", module, BinDir() + "/"});
        WriteFile(BinDir() + "/version.ini", "WEXL version=9.1.4\n");
        WriteFile(BinDir() + "/cert/domain.crt", ReadFile(signer.cert));
        std::string packages = m_shop.package("deb", {"--key", signer.key, "--cert", signer.cert,
                                                      "--version", "9.1.5", "--formats", "deb"});
        if (packages.empty()) return Fail(m_shop.error());
        m_gw.writeFile("zarn-cached/wexl/QuorvelAppLauncher.deb.zip",
                       ReadFile(packages + "/QuorvelAppLauncher.deb.zip"));
        std::string launcher = ReadFile(std::string(BuildDir()) + "/java/QuorvelJavaLauncher.jar");
        std::string applet = ReadFile(std::string(BuildDir()) + "/java/wexltest-applet.jar");
        if (launcher.empty() || applet.empty()) return Fail("the Java archives are not built");
        m_gw.writeFile(std::string(kAppletDir) + "one.jar", applet);
        m_gw.writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", launcher);
        m_gw.writeFile("jgpm/wexlparams.cgi",
                       "<html><body><applet code=\"wexltest.TestRunnable\" archive=\"one.jar\" "
                       "codebase=\"/apps/\" width=\"10\" height=\"10\"><param "
                       "name=\"QuorvelJavaLauncher\" value=\"" +
                           Sha256Hex(launcher) + "\"><param name=\"wexltest.out\" value=\"" +
                           AppletRecord() + "\"></applet></body></html>");
        m_gw.addLocation(
            "location = /jgpm/wexlparams.cgi { add_header Set-Cookie \"QXID=qxsecret42; path=/\"; "
            "add_header Set-Cookie \"QXDID=qdsecret43; path=/\"; }");
        if (!m_gw.start()) return Fail(m_gw.error());
        return true;
    }

    // The extension directory: the shared background script, the browser's
    // manifest and the cases with the commands for this gateway.
    void WriteExtension(const std::string &manifestName) {
        WriteFile(m_ext + "/background.js", ReadFile(BrowserSourceDir() + "/background.js"));
        WriteFile(m_ext + "/manifest.json", ReadFile(BrowserSourceDir() + "/" + manifestName));
        json_t *cfg = json_object();
        json_object_set_new(cfg, "host", json_string(kHostName));
        json_object_set_new(cfg, "report", json_string(kReportHostName));
        json_t *cases = json_array();
        for (const char *c : {"hello", "malformed", "start", "stop", "upgrade"})
            json_array_append_new(cases, json_string(c));
        json_object_set_new(cfg, "cases", cases);
        json_object_set_new(
            cfg, "start",
            json_string(
                EncodeCommand(Command("Start", "JGPM", "/jgpm/wexlparams.cgi?app=JGPM")).c_str()));
        json_object_set_new(
            cfg, "stop",
            json_string(
                EncodeCommand(Command("Stop", "nlk", "/nlk/wexlparams.cgi?app=nlk")).c_str()));
        // The gateway carries 9.1.5, the installed launcher is 9.1.4.
        json_object_set_new(
            cfg, "upgrade",
            json_string(
                EncodeCommand(Command("Stop", "nlk", "/nlk/wexlparams.cgi?app=nlk", "9.1.5"))
                    .c_str()));
        char *text = json_dumps(cfg, 0);
        WriteFile(m_ext + "/cases.json", text);
        free(text);
        json_decref(cfg);
    }

    // Both host manifests into `dir`; `allowKey` is "allowed_origins" or
    // "allowed_extensions" with the extension named by `allowed`.
    void WriteHostManifests(const std::string &dir, const char *allowKey,
                            const std::string &allowed) {
        RunCommand({"/bin/mkdir", "-p", dir});
        WriteExecutable(m_work + "/launcher-host.sh", LauncherWrapper());
        WriteExecutable(m_work + "/report-host.sh", "#!/bin/sh\nWEXL_REPORT_FILE='" + m_work +
                                                        "/reports' exec python3 '" +
                                                        BrowserSourceDir() + "/report_host.py'\n");
        for (auto &h : {std::make_pair(std::string(kHostName), m_work + "/launcher-host.sh"),
                        std::make_pair(std::string(kReportHostName), m_work + "/report-host.sh")}) {
            json_t *m = json_object();
            json_object_set_new(m, "name", json_string(h.first.c_str()));
            json_object_set_new(m, "description", json_string("browser test host"));
            json_object_set_new(m, "path", json_string(h.second.c_str()));
            json_object_set_new(m, "type", json_string("stdio"));
            json_t *list = json_array();
            json_array_append_new(list, json_string(allowed.c_str()));
            json_object_set_new(m, allowKey, list);
            char *text = json_dumps(m, JSON_INDENT(2));
            WriteFile(dir + "/" + h.first + ".json", text);
            free(text);
            json_decref(m);
        }
    }

    // Starts the browser, waits until the extension reported "done" (or the
    // budget ran out), then ends the browser and everything it started.
    void RunBrowser(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
        std::vector<std::string> all = env;
        all.push_back("HOME=" + m_browserHome);
        all.push_back("XDG_CONFIG_HOME=" + m_browserHome + "/.config");
        all.push_back("XDG_CACHE_HOME=" + m_browserHome + "/.cache");
        all.push_back("TMPDIR=" + m_work);
        int pid = StartBackground(argv, all, m_work + "/browser.log");
        // Each case reports within the extension's own case timeout (90 s);
        // a browser that reports nothing for longer has stalled.
        const long start = NowMs();
        long lastChange = start;
        size_t lastSize = 0;
        while (NowMs() - start < kBrowserBudgetMs && NowMs() - lastChange < kQuietLimitMs &&
               !Reported("done")) {
            usleep(200000);
            size_t size = ReadFile(m_work + "/reports").size();
            if (size != lastSize) {
                lastSize = size;
                lastChange = NowMs();
            }
        }
        StopBackgroundGroup(pid);
    }

    std::map<std::string, CaseReport> Reports() const {
        std::map<std::string, CaseReport> out;
        for (const std::string &line : Lines(ReadFile(m_work + "/reports"))) {
            json_t *outer = json_loads(line.c_str(), JSON_DECODE_ANY, nullptr);
            json_t *v =
                json_is_string(outer) ? json_loads(json_string_value(outer), 0, nullptr) : nullptr;
            if (json_is_object(v)) {
                CaseReport r;
                r.present = true;
                r.raw = json_string_value(outer);
                r.answer = JsonText(v, "answer");
                r.end = JsonText(v, "end");
                r.error = JsonText(v, "error");
                size_t i;
                json_t *item;
                json_array_foreach(json_object_get(v, "replies"), i, item) {
                    r.replies.push_back(json_is_string(item) ? json_string_value(item) : "?");
                }
                json_t *resumed = json_object_get(v, "resumed");
                r.resumedEnd = JsonText(resumed, "end");
                json_array_foreach(json_object_get(resumed, "replies"), i, item) {
                    r.resumedReplies.push_back(json_is_string(item) ? json_string_value(item)
                                                                    : "?");
                }
                out[JsonText(v, "case")] = r;
            }
            json_decref(v);
            json_decref(outer);
        }
        return out;
    }

    // "<status> <arguments>" per launcher process, in start order.
    std::vector<std::string> Runs() const { return Lines(ReadFile(m_work + "/runs")); }
    std::string Diagnostics() const {
        return "--- reports\n" + ReadFile(m_work + "/reports") + "--- launcher log\n" +
               ReadFile(m_home.file("wexl.log")) + "--- launcher stderr\n" +
               ReadFile(m_work + "/launcher.err") + "--- browser log (tail)\n" +
               Tail(ReadFile(m_work + "/browser.log"), 4000);
    }
    LauncherRun LauncherLog() const {
        LauncherRun run;
        run.log = ReadFile(m_home.file("wexl.log"));
        run.lines = Lines(run.log);
        return run;
    }
    std::string AppletRecord() const { return m_home.file("applet.out"); }
    std::string BinDir() const { return m_home.file("wexllinux/bin"); }
    const std::string &extensionDir() const { return m_ext; }
    const std::string &browserHome() const { return m_browserHome; }
    const std::string &work() const { return m_work; }
    const std::string &error() const { return m_error; }

private:
    bool Fail(const std::string &why) {
        m_error = why;
        return false;
    }
    static std::string Tail(const std::string &s, size_t n) {
        return s.size() > n ? s.substr(s.size() - n) : s;
    }
    bool Reported(const std::string &name) const {
        return ReadFile(m_work + "/reports").find("\\\"case\\\":\\\"" + name + "\\\"") !=
               std::string::npos;
    }
    KeyValues Command(const std::string &action, const std::string &appId,
                      const std::string &launchPath,
                      const std::string &serverVersion = "9.1.4") const {
        KeyValues command =
            GatewayCommand(action, appId, launchPath,
                           m_gw.host() + ":" + std::to_string(m_gw.port()), m_gw.certMd5());
        return With(With(command, "UserAgent", kUserAgent), "ServerVersion", serverVersion);
    }
    // The host the browser starts: the installed launcher, in its own
    // directory as browsers start hosts, with the test home through
    // nss_wrapper, without a display; its exit status and arguments are
    // recorded.
    std::string LauncherWrapper() const {
        std::string s = "#!/bin/sh\ncd '" + BinDir() + "' || exit 99\nenv -u DISPLAY";
        for (const std::string &e : m_home.env()) s += " '" + e + "'";
        s += " 'TMPDIR=" + m_work + "/tmp' 'NO_AT_BRIDGE=1'";
        s += " 'JAVA_HOME=" + std::string(kJdkHome) + "' '" + BinDir() + "/wexllinux" +
             "' \"$@\" 2>>'" + m_work + "/launcher.err'\nstatus=$?\necho \"$status $*\" >>'" +
             m_work + "/runs'\nexit $status\n";
        return s;
    }

    std::string m_work, m_ext, m_browserHome, m_error;
    TestHome m_home;
    NginxGateway m_gw;
    SigningWorkshop m_shop;
};

// The same cases in every browser.
void CheckCases(const BrowserRun &run, const std::string &origin) {
    auto reports = run.Reports();
    const std::string diag = run.Diagnostics();
    ASSERT_TRUE(reports["done"].present) << "the extension did not finish its cases\n" << diag;

    {
        SCOPED_TRACE("hello answered");
        EXPECT_EQ(reports["hello"].answer, "WEXL_HELLO_WEBPAGE") << reports["hello"].raw;
    }
    {
        SCOPED_TRACE("malformed messages survived, the next hello on the same port answered");
        const CaseReport &r = reports["malformed"];
        EXPECT_EQ(r.replies, std::vector<std::string>{"WEXL_HELLO_WEBPAGE"}) << r.raw;
        EXPECT_EQ(r.end, "host exited") << r.raw;
    }
    {
        SCOPED_TRACE("Start of the Java application");
        const CaseReport &r = reports["start"];
        EXPECT_TRUE(r.replies.empty()) << r.raw;  // a Start sends no frame
        EXPECT_EQ(r.end, "host exited") << r.raw;
        EXPECT_NE(ReadFile(run.AppletRecord()).find("started=runnable"), std::string::npos) << diag;
    }
    {
        SCOPED_TRACE("Stop");
        const CaseReport &r = reports["stop"];
        EXPECT_TRUE(r.replies.empty()) << r.raw;
        EXPECT_EQ(r.end, "host exited") << r.raw;
    }
    {
        SCOPED_TRACE("upgrade notices over the port, then the saved command resumed");
        const CaseReport &r = reports["upgrade"];
        EXPECT_EQ(r.replies,
                  (std::vector<std::string>{"WEXL_UPGRADE_STARTED", "WEXL_UPGRADE_FINISHED"}))
            << r.raw;
        EXPECT_EQ(r.end, "host exited") << r.raw;
        EXPECT_TRUE(r.resumedReplies.empty()) << r.raw;
        EXPECT_EQ(r.resumedEnd, "host exited") << r.raw;
        EXPECT_EQ(ReadFile(run.BinDir() + "/version.ini"), "WEXL version=9.1.5\n");
        EXPECT_FALSE(FileExists(run.BinDir() + "/wexlautoupgrade.params"));
    }

    // One launcher process per case (two for the upgrade), in order, each
    // ended with status 0 and started the way this browser starts hosts.
    std::vector<std::string> runs = run.Runs();
    ASSERT_EQ(runs.size(), 6u) << diag;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].compare(0, 2, "0 "), 0) << "launcher run " << i << ": " << runs[i];
        EXPECT_NE(runs[i].find(origin), std::string::npos) << runs[i];
    }

    LauncherRun log = run.LauncherLog();
    EXPECT_EQ(log.Count("Got Hello message from extension"), 2) << log.log;
    // The non-JSON body (a bare 5) is logged as a parse error; the objects
    // without a "message" string are passed over quietly.
    EXPECT_GE(log.Count("Error = "), 1) << log.log;
    // The Start, the Stop and the upgrading command at least.
    EXPECT_GE(log.Count("MD5 verified"), 3) << log.log;
    EXPECT_TRUE(log.Has("Upgrade succeeded. Exiting")) << log.log;
    EXPECT_TRUE(log.Has("Connecting after self upgrade")) << log.log;
    EXPECT_TRUE(log.Has("Quorvel Java Launcher sucessfully launched applet.")) << log.log;
    EXPECT_TRUE(log.Has("JNIClient exiting post DestroyJavaVM.")) << log.log;
    EXPECT_FALSE(log.Has("Failed to do the requested operation")) << log.log;
    EXPECT_FALSE(log.Has("show message")) << log.log;
    EXPECT_EQ(log.log.find("secret0123456789"), std::string::npos);
}

const char *Executable(const std::vector<const char *> &candidates) {
    for (const char *c : candidates)
        if (c && *c && access(c, X_OK) == 0) return c;
    return nullptr;
}

TEST(BrowserTest, ChromiumDrivesTheLauncher) {
    const char *chromium = Executable({"/usr/bin/chromium", "/usr/lib/chromium/chromium"});
    if (!chromium) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    BrowserRun run;
    ASSERT_TRUE(run.InstallAndStartGateway()) << run.error();
    run.WriteExtension("manifest.chromium.json");
    // With --user-data-dir, Chromium looks for per-user host manifests in
    // its NativeMessagingHosts folder.
    run.WriteHostManifests(run.work() + "/profile/NativeMessagingHosts", "allowed_origins",
                           std::string("chrome-extension://") + kChromiumExtensionId + "/");
    // Without the background-networking switches Chromium keeps trying to
    // reach its services, which a closed network answers with floods of
    // retries.
    run.RunBrowser(
        {chromium, "--headless", "--no-sandbox", "--user-data-dir=" + run.work() + "/profile",
         "--load-extension=" + run.extensionDir(),
         "--disable-extensions-except=" + run.extensionDir(), "--disable-gpu",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", "--no-default-browser-check", "--enable-logging=stderr", "about:blank"},
        {});
    CheckCases(run, std::string("chrome-extension://") + kChromiumExtensionId + "/");
}

// web-ext comes from npm: ./test.sh installs it under build/npm-tools and
// names it in WEXL_WEB_EXT.
std::string WebExt() {
    const char *env = getenv("WEXL_WEB_EXT");
    std::string local = std::string(SourceDir()) + "/build/npm-tools/node_modules/.bin/web-ext";
    std::string built = std::string(BuildDir()) + "/npm-tools/node_modules/.bin/web-ext";
    const char *found = Executable({env, local.c_str(), built.c_str()});
    return found ? found : "";
}

TEST(BrowserTest, FirefoxDrivesTheLauncher) {
    const char *firefox = Executable({"/usr/bin/firefox-esr", "/usr/lib/firefox-esr/firefox-esr"});
    if (!firefox) GTEST_SKIP() << "Firefox ESR is not installed (Debian package firefox-esr)";
    std::string webExt = WebExt();
    if (webExt.empty())
        GTEST_SKIP() << "web-ext is not installed (./test.sh installs it with npm into "
                        "build/npm-tools)";
    BrowserRun run;
    ASSERT_TRUE(run.InstallAndStartGateway()) << run.error();
    run.WriteExtension("manifest.firefox.json");
    // Firefox reads per-user host manifests from the home it runs in.
    run.WriteHostManifests(run.browserHome() + "/.mozilla/native-messaging-hosts",
                           "allowed_extensions", kFirefoxExtensionId);
    run.RunBrowser({webExt, "run", "--source-dir", run.extensionDir(), "--firefox", firefox,
                    "--no-input", "--no-reload", "--arg=--headless"},
                   {"MOZ_HEADLESS=1"});
    // Firefox starts a host with its manifest's path and the extension's id.
    CheckCases(run, kFirefoxExtensionId);
}

}  // namespace
