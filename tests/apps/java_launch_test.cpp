// Whole-process Starts of a Java-hosted application against the nginx test
// gateway, run to the end in a real Java VM: the launcher archive built from
// java/launcher (or a stand-in whose entry answers a chosen result), the test
// applet of java/testapplet, and the Java runtimes found through JAVA_HOME
// or /usr/bin/java. What the Java side received is read back from the file
// the test applet writes. The VM also runs in the sanitizer build: it
// installs its own SIGSEGV handler (its null checks and stack banging rely on
// it), which AddressSanitizer leaves in place by default
// (allow_user_segv_handler), so the same tests run in both builds.
#include <gtest/gtest.h>

#include <glob.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/frames.h"
#include "common/home.h"
#include "common/net.h"
#include "common/nginx_gateway.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/vnc_server.h"
#include "common/xvfb.h"

using namespace wexltest;

namespace {

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void RemoveTree(const std::string &dir) {
    if (dir.size() > 5) {
        int rc = system(("rm -rf '" + dir + "'").c_str());
        (void)rc;
    }
}

// The launchers here load the Java VM: no leak check at their exit.
const bool kJavaVmInChildren = (wexltest::SetChildLeakCheck(false), true);

const char kUserAgent[] = "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0";
const char kJdkHome[] = "/usr/lib/jvm/java-17-openjdk-amd64";
// Where the gateway serves the applet archives: the code base "/apps/" with
// the session cookies that the launcher puts into its URL.
const char kCheckJni[] = "JAVA_TOOL_OPTIONS=-Xcheck:jni";
const char kAppletDir[] = "apps/,QXID=qxsecret42,QXDID=qdsecret43+/";
const char kSessionPath[] = ",QXID=qxsecret42,QXDID=qdsecret43+/";

std::string JavaArchive(const char *name) {
    return ReadFile(std::string(BuildDir()) + "/java/" + name);
}

// The lines "key=value" of the test applet's record, in order.
std::vector<std::pair<std::string, std::string>> Record(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &line : Lines(ReadFile(path))) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}
std::vector<std::string> Values(const std::vector<std::pair<std::string, std::string>> &rec,
                                const std::string &key) {
    std::vector<std::string> v;
    for (auto &p : rec)
        if (p.first == key) v.push_back(p.second);
    return v;
}
std::string Value(const std::vector<std::pair<std::string, std::string>> &rec,
                  const std::string &key) {
    auto v = Values(rec, key);
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " values>";
}
// Entries whose key starts with `prefix`, the prefix removed.
std::map<std::string, std::string> WithPrefix(
    const std::vector<std::pair<std::string, std::string>> &rec, const std::string &prefix) {
    std::map<std::string, std::string> m;
    for (auto &p : rec)
        if (p.first.compare(0, prefix.size(), prefix) == 0)
            m[p.first.substr(prefix.size())] = p.second;
    return m;
}

class JavaLaunchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Each test says which Java runtime the launcher is to find.
        unsetenv("JAVA_HOME");
        s_gw = new NginxGateway();
        ASSERT_TRUE(s_gw->ok()) << s_gw->error();
        s_applet = JavaArchive("wexltest-applet.jar");
        ASSERT_FALSE(s_applet.empty()) << "java/wexltest-applet.jar not built";
        for (const char *name : {"one.jar", "two.jar", "dummyDMZ.jar", "three.jar"}) {
            s_gw->writeFile(std::string(kAppletDir) + name, s_applet);
            // The same archives where every answer ends its connection, and
            // where they arrive slowly (about 1.6 s each).
            s_gw->writeFile(std::string("closing/") + kSessionPath + name, s_applet);
            s_gw->writeFile(std::string("slow/") + kSessionPath + name, s_applet);
        }
        s_gw->addLocation("location /closing/ { keepalive_timeout 0; }");
        s_gw->addLocation("location /slow/ { limit_rate 4k; }");
        s_gw->addLocation(
            "location = /jgpm/wexlparams.cgi { add_header Set-Cookie \"QXID=qxsecret42; path=/\"; "
            "add_header Set-Cookie \"QXDID=qdsecret43; path=/\"; }");
        ASSERT_TRUE(s_gw->start()) << s_gw->error();
    }
    static void TearDownTestSuite() {
        delete s_gw;
        s_gw = nullptr;
    }

    // Serves `launcherJar` as the Java launcher archive and a launch page
    // for the applet class `code` with the test applet's parameters (its
    // record goes to out()) plus `extra` (name, value) pairs.
    void Serve(const std::string &launcherJar, const std::string &code,
               const std::vector<std::pair<std::string, std::string>> &extra = {},
               const std::string &archive = "one.jar,/two.jar,dummyDMZ.jar,three.jar",
               const std::string &attributes = "width=\"10\" height=\"10\"",
               const std::string &codebase = "/apps/") {
        s_gw->writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", launcherJar);
        std::string page = "<html><body><applet code=\"" + code + "\" archive=\"" + archive +
                           "\" codebase=\"" + codebase + "\" " + attributes +
                           ">"
                           "<param name=\"QuorvelJavaLauncher\" value=\"" +
                           Sha256Hex(launcherJar) + "\"><param name=\"wexltest.out\" value=\"" +
                           out() + "\"><PARAM NAME=\"MixedCase\" VALUE=\"Mixed value\">";
        for (auto &p : extra) page += "<param name=\"" + p.first + "\" value=\"" + p.second + "\">";
        page += "</applet></body></html>";
        s_gw->writeFile("jgpm/wexlparams.cgi", page);
    }
    std::string out() const { return m_home.file("applet.out"); }

    KeyValues Command() const {
        return With(
            GatewayCommand("Start", "JGPM", "/jgpm/wexlparams.cgi?app=JGPM",
                           s_gw->host() + ":" + std::to_string(s_gw->port()), s_gw->certMd5()),
            "UserAgent", kUserAgent);
    }
    // One run with a log of its own. The VM checks every JNI call of the
    // launcher (-Xcheck:jni): a misuse is reported in the VM's output, which
    // the launcher logs, and fails the test. `shell`, when given, runs the
    // launcher ("$0") through /bin/sh -c with that script; `home` replaces
    // the test's home.
    LauncherRun Run(const std::vector<std::string> &env = {}, const std::string &shell = "",
                    const TestHome *home = nullptr) {
        const TestHome &h = home ? *home : m_home;
        unlink(h.file("wexl.log").c_str());
        WriteFile(h.file("version.ini"), "WEXL version=9.1.4\n");
        std::vector<std::string> all = {kCheckJni};
        for (const std::string &e : env) all.push_back(e);
        std::string input = MessageFrame(EncodeCommand(Command()));
        LauncherRun run = shell.empty() ? RunLauncher(h, input, all)
                                        : RunLauncherAt("/bin/sh", h, input, all,
                                                        {"-c", shell, LauncherBinary()}, 60000);
        EXPECT_FALSE(run.Has("in native method")) << run.log;
        EXPECT_EQ(run.process.err.find("in native method"), std::string::npos) << run.process.err;
        return run;
    }
    static std::vector<std::string> CurrentJava() { return {std::string("JAVA_HOME=") + kJdkHome}; }

    static NginxGateway *s_gw;
    static std::string s_applet;
    TestHome m_home;
};

NginxGateway *JavaLaunchTest::s_gw = nullptr;
std::string JavaLaunchTest::s_applet;

TEST_F(JavaLaunchTest, RunnableAppletGetsExactlyTheLaunchArguments) {
    // A value with a byte that is not UTF-8 reaches Java as U+FFFD.
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable.class",
          {{"Bytes", "caf\xc3\xa9 \xff \xe2\x82 end"}});
    LauncherRun run = Run(CurrentJava());
    ASSERT_EQ(run.process.status, 0) << run.log << run.process.err;
    auto rec = Record(out());
    ASSERT_EQ(Value(rec, "started"), "runnable") << run.log << run.process.err;

    const std::string dir = m_home.path() + "/";
    EXPECT_EQ(Value(rec, "mode"), "0");
    EXPECT_EQ(Value(rec, "qxid"), "qxsecret42");
    EXPECT_EQ(Value(rec, "qxdid"), "qdsecret43");
    EXPECT_EQ(Value(rec, "appletClass"), "wexltest.TestRunnable");  // the page's, without ".class"
    EXPECT_EQ(Values(rec, "appletPath"),
              (std::vector<std::string>{dir + "applets/apps/one.jar", dir + "applets/apps//two.jar",
                                        dir + "applets/apps/three.jar"}));
    EXPECT_EQ(Value(rec, "codeBase"), dir);
    EXPECT_EQ(Value(rec, "documentBase"), dir);
    EXPECT_EQ(Value(rec, "parentDirectory"), dir + "../");
    // The VM's class path is the option the launcher built, every archive
    // of the page on it (the dummy one too), the leading "/" dropped.
    const std::string classPath = dir + "QuorvelJavaLauncher.jar:" + dir +
                                  "applets/apps/one.jar:" + dir + "applets/apps/two.jar:" + dir +
                                  "applets/apps/dummyDMZ.jar:" + dir + "applets/apps/three.jar:";
    EXPECT_EQ(Value(rec, "classPath"), classPath);
    EXPECT_TRUE(run.Has("Invoking CreateJavaVM with ClassPath -Djava.class.path=" + classPath) ||
                run.Has("ConstructAppletsPaths constructed path  -Djava.class.path=" + classPath));

    // The page's parameters (the APPLET tag's attributes among them) in
    // their letter case, plus the launcher's own; nothing else.
    const std::string host = s_gw->host() + ":" + std::to_string(s_gw->port());
    const std::string archives = "one.jar,/two.jar,dummyDMZ.jar,three.jar";
    std::map<std::string, std::string> expected = {
        {"QuorvelJavaLauncher", Sha256Hex(JavaArchive("QuorvelJavaLauncher.jar"))},
        {"wexltest.out", out()},
        {"MixedCase", "Mixed value"},
        {"Bytes", "caf\xc3\xa9 \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd end"},
        {"code", "wexltest.TestRunnable.class"},
        {"archive", archives},
        {"width", "10"},
        {"height", "10"},
        {"codebase", "QXID=qxsecret42+/"},
        {"CODEBASE", "QXID=qxsecret42+/"},
        {"zorvatel-code-base", "https://" + host + "/QXID=qxsecret42+/"},
        {"zorvatel-useragent", kUserAgent},
        {"BrowserType", "firefox"},
        {"zorvatel-archive", archives},
        {"zorvatel-umbhost", host},
        {"zorvatel-qxid", "QXID=qxsecret42"},
        {"zorvatel-cert-md5", s_gw->certMd5()},
        {"zorvatel-wexl-cookie", "DSID=secret0123456789; QXID=qxsecret42; QXDID=qdsecret43"},
    };
    EXPECT_EQ(WithPrefix(rec, "param."), expected);

    // The run ends through the Java thread, the VM destroyed first.
    int invoked =
        run.IndexOf("Invocation of  Quorvel Java Launcher invokeQuorvelApplet method succeeded.");
    int launched = run.IndexOf("Quorvel Java Launcher sucessfully launched applet.");
    int destroyed = run.IndexOf("JNIClient exiting post DestroyJavaVM.");
    EXPECT_GE(invoked, 0) << run.log;
    EXPECT_LT(invoked, launched);
    EXPECT_LT(launched, destroyed);
    EXPECT_TRUE(run.Has("jvm path  = " + std::string(kJdkHome) + "/lib/server/libjvm.so"));
    EXPECT_FALSE(run.Has("stage not built yet"));
    EXPECT_FALSE(run.Has("thread join successful"));  // the main thread never resumes
    EXPECT_FALSE(run.Has("show message"));
    for (const char *secret : {"secret0123456789", "qxsecret42", "qdsecret43"})
        EXPECT_EQ(run.log.find(secret), std::string::npos) << secret;
}

TEST_F(JavaLaunchTest, ArchiveEntryCannotAddLocalFilesToTheClassPath) {
    // ':' separates class path entries: this entry would name a jar of the
    // JDK that the page never sent.
    const std::string local = std::string(kJdkHome) + "/lib/jrt-fs.jar";
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable", {},
          "one.jar,two.jar:" + local);
    LauncherRun run = Run(CurrentJava());
    ASSERT_EQ(run.process.status, 0) << run.log << run.process.err;
    auto rec = Record(out());
    ASSERT_EQ(Value(rec, "started"), "runnable") << run.log;
    const std::string dir = m_home.path() + "/";
    EXPECT_EQ(Value(rec, "classPath"),
              dir + "QuorvelJavaLauncher.jar:" + dir + "applets/apps/one.jar:");
    EXPECT_TRUE(run.Has("ConstructAppletsPaths refused class path entry")) << run.log;
}

// A second Start in the same working directory asks for each applet archive
// with its validators: the 304s keep the files, a changed archive comes
// whole, and the applet runs from the kept archives either way.
TEST_F(JavaLaunchTest, SecondStartRevalidatesTheKeptApplets) {
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable");
    const std::string dir = m_home.path() + "/applets/apps/";
    auto appletRequests = [&](size_t from) {
        std::vector<AccessLogEntry> all = s_gw->waitForAccessLog(from + 1);
        std::vector<AccessLogEntry> out;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].request.find("/apps/") != std::string::npos) out.push_back(all[i]);
        return out;
    };
    size_t before = s_gw->accessLogEntries().size();
    LauncherRun first = Run(CurrentJava());
    ASSERT_EQ(first.process.status, 0) << first.log << first.process.err;
    ASSERT_EQ(Value(Record(out()), "started"), "runnable") << first.log;
    std::vector<AccessLogEntry> fetched = appletRequests(before);
    ASSERT_EQ(fetched.size(), 4u);
    for (const AccessLogEntry &e : fetched) {
        EXPECT_EQ(e.status, 200) << e.request;
        EXPECT_EQ(e.ifNoneMatch, "-") << e.request;
    }
    for (const char *name : {"one.jar", "two.jar", "dummyDMZ.jar", "three.jar"})
        EXPECT_TRUE(FileExists(dir + name + ".wexl-validators")) << name;

    // The same application again: four conditional requests, four 304s.
    unlink(out().c_str());
    before = s_gw->waitForAccessLog(before + 1).size();
    LauncherRun second = Run(CurrentJava());
    ASSERT_EQ(second.process.status, 0) << second.log << second.process.err;
    ASSERT_EQ(Value(Record(out()), "started"), "runnable") << second.log;
    std::vector<AccessLogEntry> revalidated = appletRequests(before);
    ASSERT_EQ(revalidated.size(), 4u);
    for (const AccessLogEntry &e : revalidated) {
        EXPECT_EQ(e.status, 304) << e.request;
        EXPECT_NE(e.ifNoneMatch, "-") << e.request;
        EXPECT_EQ(e.bytes, 0) << e.request;
    }
    EXPECT_EQ(second.Count("not modified, keeping"), 4) << second.log;
    // The launcher archive on disk matches its digest: only the four
    // conditional requests went out at once, on the page's connection.
    EXPECT_EQ(second.Count("sent request ahead of its turn"), 4) << second.log;
    for (const AccessLogEntry &e : revalidated) EXPECT_EQ(e.connection, revalidated[0].connection);
    EXPECT_EQ(ReadFile(dir + "one.jar"), s_applet);

    // One archive changed on the gateway: it alone comes again.
    const std::string changed = JavaArchive("QuorvelJavaLauncher.jar");
    s_gw->writeFile(std::string(kAppletDir) + "dummyDMZ.jar", changed);
    unlink(out().c_str());
    before = s_gw->waitForAccessLog(before + 1).size();
    LauncherRun third = Run(CurrentJava());
    s_gw->writeFile(std::string(kAppletDir) + "dummyDMZ.jar", s_applet);
    ASSERT_EQ(third.process.status, 0) << third.log << third.process.err;
    ASSERT_EQ(Value(Record(out()), "started"), "runnable") << third.log;
    std::map<int, int> statuses;
    for (const AccessLogEntry &e : appletRequests(before)) {
        ++statuses[e.status];
        if (e.request.find("dummyDMZ.jar") != std::string::npos) {
            EXPECT_EQ(e.status, 200);
        }
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {304, 3}}));
    EXPECT_EQ(ReadFile(dir + "dummyDMZ.jar"), changed);

    // A launcher archive on disk that is no longer the gateway's: it is not
    // asked for ahead, so the archives come in turn, and the Start runs.
    WriteFile(m_home.file("QuorvelJavaLauncher.jar"), "outdated");
    unlink(out().c_str());
    LauncherRun fourth = Run(CurrentJava());
    ASSERT_EQ(fourth.process.status, 0) << fourth.log << fourth.process.err;
    ASSERT_EQ(Value(Record(out()), "started"), "runnable") << fourth.log;
    EXPECT_EQ(ReadFile(m_home.file("QuorvelJavaLauncher.jar")),
              JavaArchive("QuorvelJavaLauncher.jar"));
    // dummyDMZ.jar went back to what it was on the gateway: it comes again.
    EXPECT_EQ(fourth.Count("not modified, keeping"), 3) << fourth.log;
    EXPECT_EQ(ReadFile(dir + "dummyDMZ.jar"), s_applet);
}

// A Start makes one full TLS handshake: the connection of the certificate
// check carries the page and every download. Where the gateway ends a
// connection after an answer, the next one resumes the TLS session.
TEST_F(JavaLaunchTest, OneFullHandshakePerStart) {
    struct Case {
        const char *name;
        const char *codebase;
        size_t connections;  // TCP connections of the Start at nginx
        int ahead;           // archive requests sent at once, at least
    };
    // The page and the launcher archive come on the first connection, and
    // the first applet archive too; its answer ends the connection, and so
    // does each of the three after it, on a connection of its own.
    // The five archive requests go out at once behind the page; a gateway
    // that answers the first two and closes may do so before the rest are
    // out (those are then asked for in turn).
    const Case cases[] = {{"keep-alive", "/apps/", 1, 5}, {"gateway closes", "/closing/", 4, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable", {},
              "one.jar,/two.jar,dummyDMZ.jar,three.jar", "width=\"10\" height=\"10\"", c.codebase);
        TestHome home;
        size_t before = s_gw->accessLogEntries().size();
        LauncherRun run = Run(CurrentJava(), "", &home);
        ASSERT_EQ(run.process.status, 0) << run.log << run.process.err;
        ASSERT_EQ(Value(Record(out()), "started"), "runnable") << run.log;
        unlink(out().c_str());
        // The page, the launcher archive and four applet archives.
        std::vector<AccessLogEntry> all = s_gw->waitForAccessLog(before + 6);
        std::string seen;
        for (size_t i = before; i < all.size(); ++i)
            seen += std::to_string(all[i].connection) + " " + all[i].request + " " +
                    std::to_string(all[i].status) + "\n";
        ASSERT_EQ(all.size(), before + 6) << seen << run.log;
        std::map<long, bool> reusedByConnection;
        for (size_t i = before; i < all.size(); ++i) {
            EXPECT_EQ(all[i].status, 200) << all[i].request;
            reusedByConnection[all[i].connection] = all[i].sessionReused;
        }
        EXPECT_EQ(reusedByConnection.size(), c.connections);
        // The first connection is the certificate check's, a full handshake;
        // every later one resumed its session.
        EXPECT_FALSE(reusedByConnection.begin()->second);
        int full = 0;
        for (auto &entry : reusedByConnection) full += entry.second ? 0 : 1;
        EXPECT_EQ(full, 1);
        EXPECT_EQ(all[before].connectionRequests, 1) << "the check's connection sent no request";
        EXPECT_GE(run.Count("sent request ahead of its turn"), c.ahead) << run.log;
        EXPECT_LE(run.Count("sent request ahead of its turn"), 5) << run.log;
    }
}

// The Java VM is made while the archives download, and goes on only once
// they are all here; a launcher archive that fails its digest still ends
// with 710, the VM made meanwhile destroyed first.
TEST_F(JavaLaunchTest, VmIsMadeWhileTheArchivesDownload) {
    auto at = [](const LauncherRun &run, const std::string &text) {
        size_t pos = run.log.find(text);
        EXPECT_NE(pos, std::string::npos) << text << "\n" << run.log;
        return pos;
    };
    // Four archives of about 1.6 s each: the VM is made long before.
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable", {},
          "one.jar,/two.jar,dummyDMZ.jar,three.jar", "width=\"10\" height=\"10\"", "/slow/");
    LauncherRun run = Run(CurrentJava());
    ASSERT_EQ(run.process.status, 0) << run.log << run.process.err;
    EXPECT_EQ(Value(Record(out()), "started"), "runnable") << run.log;
    size_t created = at(run, "Invocation of CreateJavaVM succeeded");
    size_t lastDownload = run.log.rfind("DownloadApplets()  downloaded file");
    size_t lookedUp = at(run, "Loading of Quorvel Java Launcher invokeQuorvelApplet method");
    size_t launcherInPlace = at(run, "QuorvelJavaLauncher.jar. (");  // MoveFile's line
    EXPECT_LT(created, lastDownload) << run.log;
    // The launcher class is looked up once its archive is in place, the
    // entry is called only after the last applet archive arrived.
    EXPECT_GT(lookedUp, launcherInPlace) << run.log;
    EXPECT_GT(at(run, "Calling InvokeQuorvelAppletLauncher"), lastDownload) << run.log;
    EXPECT_LT(at(run, "ConstructAppletsPaths constructed path"),
              at(run, "HttpDownload inside =  /zarn-cached"));
    unlink(out().c_str());

    // A launcher archive that fails its digest: the VM made meanwhile is
    // destroyed, then the failure is reported (ShowErrorBox 710, a silent
    // box on this platform) and the command fails.
    const std::string jar = JavaArchive("QuorvelJavaLauncher.jar");
    Serve(jar, "wexltest.TestRunnable", {}, "one.jar,/two.jar,dummyDMZ.jar,three.jar",
          "width=\"10\" height=\"10\"", "/slow/");
    s_gw->writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", jar + "tampered");
    unlink(m_home.file("QuorvelJavaLauncher.jar").c_str());
    const std::vector<std::string> applets = {"one.jar", "two.jar", "dummyDMZ.jar", "three.jar"};
    for (const std::string &name : applets) {
        EXPECT_TRUE(FileExists(m_home.file("applets/slow/" + name))) << name;
        unlink(m_home.file("applets/slow/" + name).c_str());
    }
    LauncherRun tampered = Run(CurrentJava());
    s_gw->writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", jar);
    EXPECT_EQ(tampered.process.status, 255) << tampered.log;
    size_t destroyed = at(tampered, "JNIClient exiting post DestroyJavaVM.");
    size_t failed = at(tampered, "Failed to download QuorvelJavaLauncher. Exiting.");
    EXPECT_LT(at(tampered, "Invocation of CreateJavaVM succeeded"), destroyed);
    EXPECT_LT(destroyed, failed);
    EXPECT_TRUE(tampered.Has("DownloadQuorvelJavaLauncher() failed to verify  SHA-256 checksum."));
    EXPECT_FALSE(tampered.Has("invokeQuorvelApplet method")) << tampered.log;
    EXPECT_FALSE(FileExists(out()));
    // The applet archives were asked for with the launcher archive, but
    // nothing of them is taken once it failed.
    EXPECT_FALSE(tampered.Has("DownloadApplets()")) << tampered.log;
    for (const std::string &name : applets)
        EXPECT_FALSE(FileExists(m_home.file("applets/slow/" + name))) << name;
}

TEST_F(JavaLaunchTest, WhatTheAppletPrintsStaysOffTheChannel) {
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable",
          {{"wexltest.print", "yes"}});
    LauncherRun run = Run(CurrentJava());
    ASSERT_EQ(run.process.status, 0) << run.log << run.process.err;
    EXPECT_EQ(Value(Record(out()), "started"), "runnable");
    // A Start sends no frame: standard output stays empty.
    EXPECT_EQ(run.process.out, "");
    EXPECT_NE(run.process.err.find("applet runnable writes to System.out"), std::string::npos)
        << run.process.err;
    EXPECT_NE(run.process.err.find("applet runnable writes to System.err"), std::string::npos);
}

TEST_F(JavaLaunchTest, ProcessEndsOnlyAfterTheAppletsThreadsEnded) {
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable",
          {{"wexltest.linger", "1500"}});
    LauncherRun run = Run(CurrentJava());
    ASSERT_EQ(run.process.status, 0) << run.log << run.process.err;
    auto rec = Record(out());
    EXPECT_EQ(Value(rec, "started"), "runnable");
    // Written by the applet's non-daemon thread after its sleep: the VM (and
    // the process) waited for it.
    EXPECT_EQ(Value(rec, "lingered"), "1500") << run.log;
    EXPECT_TRUE(run.Has("JNIClient exiting post DestroyJavaVM."));
}

// Built with the sanitizers, the launcher reserves a shadow memory far above
// any address-space limit a test could set.
#if defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

// Every way the Java side can end: the entry method's results, an entry
// method that throws, a VM that cannot start, an applet that ends the
// process, a working directory the C locale cannot spell, and a host whose
// standard error is the channel. Each ends with its log lines, the dialog it
// deserves and status 0, and nothing that the applet prints (every applet
// here prints on both streams) reaches the channel.
TEST_F(JavaLaunchTest, EntryResultsAndJavaSideFaultsDecideTheLogAndTheDialog) {
    const std::string kSucceeded =
        "Invocation of  Quorvel Java Launcher invokeQuorvelApplet method succeeded.";
    const std::string kLaunched = "Quorvel Java Launcher sucessfully launched applet.";
    const std::string kDestroyed = "JNIClient exiting post DestroyJavaVM.";
    const std::string kNotHosted = "Failed to invoke Quorvel Java Launcher to host applet.";
    // A working directory whose name is not ASCII, run under the C locale.
    const std::string unicodeParent = MakeTempDir("java");
    ASSERT_FALSE(unicodeParent.empty());
    TestHome unicodeHome(unicodeParent + "/Bäume-日本-é");
    ASSERT_EQ(mkdir(unicodeHome.path().c_str(), 0700), 0);
    struct {
        const char *label;
        bool fixedLauncher;  // the stand-in launcher, else the real archive
        std::vector<std::pair<std::string, std::string>> params;
        std::vector<std::string> env;
        std::string shell;               // "$0" is the launcher
        const TestHome *home;            // null: the test's home
        std::vector<std::string> lines;  // in the log, in this order
        bool dialog;                     // message 710
        bool ran;                        // the applet recorded its start
    } cases[] = {
        {"result 1",
         true,
         {{"wexltest.result", "1"}},
         {},
         "",
         nullptr,
         {kSucceeded, kLaunched, kDestroyed},
         false,
         false},
        {"result 0",
         true,
         {{"wexltest.result", "0"}},
         {},
         "",
         nullptr,
         {"invokeQuorvelApplet method failed with code", kLaunched, kDestroyed},
         false,
         false},
        {"result 2",
         true,
         {{"wexltest.result", "2"}},
         {},
         "",
         nullptr,
         {"invokeQuorvelApplet method failed with code", kLaunched, kDestroyed},
         false,
         false},
        {"result -1",
         true,
         {{"wexltest.result", "-1"}},
         {},
         "",
         nullptr,
         {"Failed to invoke Quorvel Java Launcher to host applet with retVal=-1.", kDestroyed},
         true,
         false},
        {"result -7",
         true,
         {{"wexltest.result", "-7"}},
         {},
         "",
         nullptr,
         {"Failed to invoke Quorvel Java Launcher to host applet with retVal=-7.", kDestroyed},
         true,
         false},
        {"entry method throws",
         true,
         {{"wexltest.result", "throw"}},
         {},
         "",
         nullptr,
         {"jException occured with error java.lang.IllegalStateException: wexltest launcher told "
          "to throw",
          "invokeQuorvelApplet method failed with code java.lang.IllegalStateException",
          "Failed to invoke Quorvel Java Launcher to host applet with retVal=-1.", kDestroyed},
         true,
         false},
        {"heap the VM cannot reserve",
         false,
         {{"wexltest.print", "yes"}},
         {"JAVA_TOOL_OPTIONS=-Xcheck:jni -Xmx100000g"},
         "",
         nullptr,
         {"Loading of JVM dll succeeded", "Java VM: Error occurred during initialization of VM",
          "Java VM: Could not reserve enough space",
          "Invocation of CreateJavaVM failed: the Java VM ended the process while starting",
          kNotHosted},
         true,
         false},
        {"address space too small for the VM",
         false,
         {{"wexltest.print", "yes"}},
         {},
         "ulimit -v 700000 && exec \"$0\"",
         nullptr,
         {"Loading of JVM dll succeeded", "Java VM: ",
          "Invocation of CreateJavaVM failed: the Java VM ended the process while starting",
          kNotHosted},
         true,
         false},
        {"applet calls System.exit(3)",
         false,
         {{"wexltest.exit", "3"}, {"wexltest.print", "yes"}},
         {},
         "",
         nullptr,
         {"Loading of JVM objects succeeded.", "Java applet ended the process with status 3"},
         false,
         true},
        {"non-ASCII working directory, C locale",
         false,
         {{"wexltest.print", "yes"}},
         {"LC_ALL=C", "LANG=C"},
         "",
         &unicodeHome,
         {"Java VM character type C.UTF-8 instead of C", kSucceeded, kLaunched, kDestroyed},
         false,
         true},
        {"standard error is the channel",
         false,
         {{"wexltest.print", "yes"}},
         {},
         "exec \"$0\" 2>&1",
         nullptr,
         {"Standard error is the extension's channel: program output goes to the log file",
          "applet runnable writes to System.out", "applet runnable writes to System.err",
          kSucceeded, kLaunched, kDestroyed},
         false,
         true},
    };
    for (auto &c : cases) {
        if (kSanitized && c.shell.find("ulimit") != std::string::npos) continue;
        unlink(out().c_str());
        Serve(JavaArchive(c.fixedLauncher ? "wexltest-fixed-launcher.jar"
                                          : "QuorvelJavaLauncher.jar"),
              "wexltest.TestRunnable", c.params);
        LauncherRun run = Run(CurrentJava() + c.env, c.shell, c.home);
        const std::string why = std::string(c.label) + "\n" + run.log + run.process.err;
        EXPECT_EQ(run.process.status, 0) << why;
        int at = -1;
        for (const std::string &line : c.lines) {
            int next = -1;
            for (size_t i = at + 1; i < run.lines.size() && next < 0; ++i)
                if (run.lines[i].find(line) != std::string::npos) next = (int)i;
            EXPECT_GT(next, at) << "missing or out of order: " << line << "\n" << why;
            if (next > at) at = next;
        }
        EXPECT_EQ(run.Has("No display to show message 710"), c.dialog) << why;
        EXPECT_FALSE(run.Has("No display to show message 711")) << why;
        EXPECT_EQ(Value(Record(out()), "started") == "runnable", c.ran) << why;
        // A Start sends no frame: whatever the applet or the VM prints stays
        // off the channel.
        EXPECT_EQ(run.process.out, "") << why;
        EXPECT_EQ(run.process.out.find("writes to System"), std::string::npos) << why;
    }
    RemoveTree(unicodeParent);
}

TEST_F(JavaLaunchTest, AppletThatFailsToStartShows710) {
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable",
          {{"wexltest.throw", "yes"}});
    LauncherRun run = Run(CurrentJava());
    EXPECT_EQ(run.process.status, 0) << run.log;
    EXPECT_TRUE(run.Has("Failed to invoke Quorvel Java Launcher to host applet with retVal=-1."))
        << run.log;
    EXPECT_TRUE(run.Has("No display to show message 710"));
    EXPECT_NE(run.process.err.find("wexltest applet told to fail"), std::string::npos)
        << run.process.err;

    // An applet class that no archive holds.
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.Absent");
    run = Run(CurrentJava());
    EXPECT_EQ(run.process.status, 0);
    EXPECT_TRUE(run.Has("with retVal=-1.")) << run.log;
    EXPECT_NE(run.process.err.find("ClassNotFoundException: wexltest.Absent"), std::string::npos)
        << run.process.err;
}

TEST_F(JavaLaunchTest, LauncherArchiveWithoutTheLauncherClassShows710) {
    // The applet archive served as the launcher archive: a valid archive,
    // but no QuorvelJavaLauncher class in it.
    Serve(s_applet, "wexltest.TestRunnable");
    LauncherRun run = Run(CurrentJava());
    EXPECT_EQ(run.process.status, 0) << run.log;
    int failed = run.IndexOf("Loading of Quorvel Java Launcher class failed.");
    ASSERT_GE(failed, 0) << run.log;
    EXPECT_NE(
        run.lines[failed].find("NoClassDefFoundError: QuorvelJavaLauncher/QuorvelJavaLauncher"),
        std::string::npos)
        << run.lines[failed];
    EXPECT_TRUE(run.Has("jException occured with error java.lang.NoClassDefFoundError"));
    EXPECT_LT(failed, run.IndexOf("Failed to invoke Quorvel Java Launcher to host applet."));
    EXPECT_TRUE(run.Has("No display to show message 710"));
    EXPECT_FALSE(run.Has("No display to show message 711"));
    EXPECT_FALSE(FileExists(out()));
}

TEST_F(JavaLaunchTest, JavaRuntimeIsFoundInEachPlace) {
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable");
    const std::string real = std::string(kJdkHome) + "/lib/server/libjvm.so";

    // A Java 8 layout that links the real library; a runtime with both
    // places is loaded from the "jre" one.
    std::string java8 = m_home.file("java8");
    for (const char *d : {"", "/jre", "/jre/lib", "/jre/lib/amd64", "/jre/lib/amd64/server", "/lib",
                          "/lib/amd64", "/lib/amd64/server"})
        mkdir((java8 + d).c_str(), 0700);
    ASSERT_EQ(symlink(real.c_str(), (java8 + "/jre/lib/amd64/server/libjvm.so").c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), (java8 + "/lib/amd64/server/libjvm.so").c_str()), 0);
    // The current layout under a home with an "amd64" directory.
    std::string amd64 = m_home.file("amd64home");
    for (const char *d : {"", "/lib", "/lib/amd64", "/lib/amd64/server"})
        mkdir((amd64 + d).c_str(), 0700);
    ASSERT_EQ(symlink(real.c_str(), (amd64 + "/lib/amd64/server/libjvm.so").c_str()), 0);

    struct {
        std::vector<std::string> env;
        std::string library;
    } cases[] = {
        {{"JAVA_HOME=" + java8}, java8 + "/jre/lib/amd64/server/libjvm.so"},
        {{"JAVA_HOME=" + amd64}, amd64 + "/lib/amd64/server/libjvm.so"},
        {{"JAVA_HOME=" + std::string(kJdkHome)}, real},
        {{}, real},  // no JAVA_HOME: through /usr/bin/java
    };
    for (auto &c : cases) {
        unlink(out().c_str());
        LauncherRun run = Run(c.env);
        std::string label = c.env.empty() ? "no JAVA_HOME" : c.env[0];
        EXPECT_EQ(run.process.status, 0) << label << "\n" << run.log;
        EXPECT_TRUE(run.Has("Loading of JVM dll succeeded from path " + c.library + "."))
            << label << "\n"
            << run.log;
        EXPECT_EQ(Value(Record(out()), "started"), "runnable") << label;
        // With JAVA_HOME set, /usr/bin/java is not looked at.
        EXPECT_EQ(run.Has("java path is found"), c.env.empty()) << label;
    }
    LauncherRun run = Run({});
    EXPECT_TRUE(run.Has("java path is found = " + std::string(kJdkHome) + "/bin/java")) << run.log;
}

TEST_F(JavaLaunchTest, JavaHomeWithoutTheLibraryShows711) {
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestRunnable");
    std::string empty = m_home.file("nojava");
    mkdir(empty.c_str(), 0700);
    // A file that is not a library, where the library should be.
    std::string broken = m_home.file("brokenjava");
    for (const char *d : {"", "/lib", "/lib/server"}) mkdir((broken + d).c_str(), 0700);
    WriteFile(broken + "/lib/server/libjvm.so", "not a library");
    for (const std::string &home : {empty, broken}) {
        LauncherRun run = Run({"JAVA_HOME=" + home});
        EXPECT_EQ(run.process.status, 0) << home << "\n" << run.log;
        int failed = run.IndexOf("LoadJVMCreateFunc failed to initialize JVM function");
        ASSERT_GE(failed, 0) << run.log;
        EXPECT_LT(failed, run.IndexOf("Failed to launch applets as proper JRE was not available."));
        EXPECT_TRUE(run.Has("No display to show message 711"));
        EXPECT_FALSE(run.Has("No display to show message 710"));
        EXPECT_FALSE(FileExists(out()));
    }
}

// ---------------------------------------------------------------- display

// The launcher in the background on a display, standard output and error
// into files of the home. Answers the pid.
int StartLauncher(const TestHome &home, const Xvfb &x, const std::string &input,
                  const std::vector<std::string> &extraEnv) {
    WriteFile(home.file("input.bin"), input);
    std::vector<std::string> env = home.env();
    env.push_back(x.env());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");  // see RunLauncher
    env.push_back(kCheckJni);
    for (const std::string &e : extraEnv) env.push_back(e);
    return StartBackground(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" < \"$2\" > \"$3\"", LauncherBinary(),
         home.path(), home.file("input.bin"), home.file("stdout.bin")},
        env, home.file("stderr.txt"));
}

// Exit status, or -1 when the process did not end in time (it is killed).
int WaitExit(int pid, int timeoutMs) {
    long deadline = NowMs() + timeoutMs;
    while (NowMs() < deadline) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        usleep(50000);
    }
    StopBackground(pid);
    return -1;
}

class JavaDisplayTest : public JavaLaunchTest {
protected:
    static void SetUpTestSuite() {
        JavaLaunchTest::SetUpTestSuite();
        s_x = new Xvfb();
    }
    static void TearDownTestSuite() {
        delete s_x;
        s_x = nullptr;
        JavaLaunchTest::TearDownTestSuite();
    }
    void SetUp() override { ASSERT_TRUE(s_x->ok()) << "Xvfb did not start"; }
    int Start() {
        WriteFile(m_home.file("version.ini"), "WEXL version=9.1.4\n");
        return StartLauncher(m_home, *s_x, MessageFrame(EncodeCommand(Command())), CurrentJava());
    }
    static Xvfb *s_x;
};
Xvfb *JavaDisplayTest::s_x = nullptr;

// An applet that opens no window of its own, hosted as the Java plug-in
// did: a window of the page's size titled with the applet's name, parameters
// found in any letter case, an applet context (status line, documents in
// the desktop's browser through xdg-open, images, the page's applets), and
// closing the window stops and destroys the applet and ends the process.
TEST_F(JavaDisplayTest, AppletWithoutAWindowIsHostedAsThePluginDid) {
    const std::string png = m_home.file("picture.png");
    ProcessOptions convert;
    convert.argv = {"/usr/bin/convert", "-size", "7x5", "xc:red", png};
    ASSERT_EQ(RunProcess(convert).status, 0);
    // xdg-open finds no desktop and no handler in these empty directories,
    // so it runs $BROWSER, which records what it was asked to open.
    const std::string xdg = m_home.file("xdg");
    mkdir(xdg.c_str(), 0700);
    const std::string browser = m_home.file("browser.sh");
    WriteFile(browser, "#!/bin/sh\necho \"$@\" >> '" + m_home.file("opened") + "'\n");
    chmod(browser.c_str(), 0700);
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestApplet.class",
          {{"wexltest.image", "file:" + png},
           {"wexltest.document", "https://127.0.0.1:9/page?x=1"},
           {"wexltest.refused", "file:///etc/passwd"},
           // A thread the applet leaves behind, for ten minutes.
           {"wexltest.linger", "600000"}},
          "one.jar", "name=\"Wexl Test Application\" width=\"320\" height=\"200\"");
    WriteFile(m_home.file("version.ini"), "WEXL version=9.1.4\n");
    int pid = StartLauncher(
        m_home, *s_x, MessageFrame(EncodeCommand(Command())),
        CurrentJava() + std::vector<std::string>{"XDG_DATA_DIRS=" + xdg, "XDG_CONFIG_DIRS=" + xdg,
                                                 "XDG_DATA_HOME=" + xdg, "XDG_CONFIG_HOME=" + xdg,
                                                 "BROWSER=" + browser});
    ASSERT_GT(pid, 0);
    std::vector<std::string> windows = s_x->WaitForWindows(pid, 30000);
    ASSERT_EQ(windows.size(), 1u) << ReadFile(m_home.file("wexl.log"))
                                  << ReadFile(m_home.file("stderr.txt"));
    EXPECT_EQ(s_x->Xdotool({"getwindowname", windows[0]}), "Wexl Test Application\n");
    int width = 0, height = 0;
    ASSERT_TRUE(s_x->Geometry(windows[0], &width, &height));
    EXPECT_GE(width, 320);
    EXPECT_LE(width, 360);
    EXPECT_GE(height, 200);
    EXPECT_LE(height, 260);

    auto rec = Record(out());
    EXPECT_EQ(Value(rec, "started"), "applet-init") << ReadFile(m_home.file("stderr.txt"));
    EXPECT_EQ(Value(rec, "appletStart"), "yes");  // init, then start
    EXPECT_EQ(Value(rec, "appletSize"), "320x200");
    std::map<std::string, std::string> params = WithPrefix(rec, "param.");
    EXPECT_GE(params.size(), 10u);
    EXPECT_EQ(WithPrefix(rec, "stubParam."), params);
    // Names in any letter case find the page's entry.
    EXPECT_EQ(WithPrefix(rec, "lowerParam.")["MixedCase"], "Mixed value");
    EXPECT_EQ(WithPrefix(rec, "upperParam.")["MixedCase"], "Mixed value");
    EXPECT_EQ(WithPrefix(rec, "upperParam.")["wexltest.out"], out());
    EXPECT_EQ(Value(rec, "stubCodeBase"), "file:" + m_home.path() + "/");
    EXPECT_EQ(Value(rec, "stubDocumentBase"), "file:" + m_home.path() + "/");
    EXPECT_EQ(Value(rec, "context"), "true");
    EXPECT_EQ(Value(rec, "contextFindsItself"), "true");
    EXPECT_EQ(Value(rec, "contextApplets"), "1");
    EXPECT_EQ(Value(rec, "image"), "7x5");
    long deadline = NowMs() + 10000;
    while (!FileExists(m_home.file("opened")) && NowMs() < deadline) usleep(100000);
    EXPECT_EQ(ReadFile(m_home.file("opened")), "https://127.0.0.1:9/page?x=1\n");
    std::string err = ReadFile(m_home.file("stderr.txt"));
    EXPECT_NE(err.find("Applet status: wexltest applet status line"), std::string::npos) << err;
    EXPECT_NE(err.find("showDocument refused for file:/etc/passwd"), std::string::npos) << err;

    // The window keeps the process; closing it ends the applet, then the
    // process, although the applet left a thread running.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_EQ(Value(Record(out()), "appletStop"), "<0 values>");
    ASSERT_TRUE(s_x->RequestClose(windows[0]));
    EXPECT_EQ(WaitExit(pid, 20000), 0);
    rec = Record(out());
    EXPECT_EQ(Value(rec, "appletStop"), "yes");
    EXPECT_EQ(Value(rec, "appletDestroy"), "yes");
    EXPECT_EQ(Value(rec, "lingered"), "<0 values>");
    std::string log = ReadFile(m_home.file("wexl.log"));
    EXPECT_NE(log.find("Quorvel Java Launcher sucessfully launched applet."), std::string::npos);
    EXPECT_NE(log.find("Java applet ended the process with status 0"), std::string::npos) << log;
    EXPECT_NE(ReadFile(m_home.file("stderr.txt")).find("no window is left"), std::string::npos);
    EXPECT_EQ(log.find("in native method"), std::string::npos);
    EXPECT_EQ(ReadFile(m_home.file("stdout.bin")), "");
}

TEST_F(JavaDisplayTest, FailureDialogFromTheJavaThreadIsShownAndAnswered) {
    Serve(JavaArchive("wexltest-fixed-launcher.jar"), "wexltest.TestRunnable",
          {{"wexltest.result", "-1"}});
    int pid = Start();
    ASSERT_GT(pid, 0);
    std::vector<std::string> windows = s_x->WaitForWindows(pid, 20000);
    ASSERT_EQ(windows.size(), 1u) << ReadFile(m_home.file("wexl.log"));
    // The process waits for the user.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    std::string log = ReadFile(m_home.file("wexl.log"));
    EXPECT_NE(log.find("with retVal=-1."), std::string::npos);
    EXPECT_EQ(log.find("JNIClient exiting post DestroyJavaVM."), std::string::npos);
    int width = 0, height = 0;
    ASSERT_TRUE(s_x->Geometry(windows[0], &width, &height));
    s_x->Click(windows[0], width * 3 / 4, height - 16);  // OK is on the right
    EXPECT_EQ(WaitExit(pid, 20000), 0);
    std::vector<std::string> lines = Lines(ReadFile(m_home.file("wexl.log")));
    int ok = -1, destroyed = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Dialog run = GTK_RESPONSE_OK") != std::string::npos) ok = (int)i;
        if (lines[i].find("JNIClient exiting post DestroyJavaVM.") != std::string::npos)
            destroyed = (int)i;
    }
    EXPECT_GE(ok, 0);
    EXPECT_LT(ok, destroyed);
    EXPECT_EQ(ReadFile(m_home.file("stdout.bin")), "");
    EXPECT_EQ(ReadFile(m_home.file("stderr.txt")).find("in native method"), std::string::npos);
    EXPECT_EQ(ReadFile(m_home.file("wexl.log")).find("in native method"), std::string::npos);
}

// The TightVNC viewer applet as Debian ships it (package tightvnc-java),
// fetched with apt-get download into the build tree once and unpacked
// there. Empty, with the reason in *error, when that fails.
std::string DebianVncViewerArchive(std::string *error) {
    const std::string dir = std::string(BuildDir()) + "/debian-applets";
    const std::string jar = dir + "/root/usr/share/java/tightvncviewer.jar";
    if (!FileExists(jar)) {
        mkdir(dir.c_str(), 0755);
        ProcessOptions get;
        get.argv = {"/usr/bin/apt-get", "download", "tightvnc-java"};
        get.workingDir = dir;
        get.timeoutMs = 180000;
        ProcessResult fetched = RunProcess(get);
        glob_t found{};
        std::string deb;
        if (glob((dir + "/tightvnc-java_*.deb").c_str(), 0, nullptr, &found) == 0 &&
            found.gl_pathc > 0)
            deb = found.gl_pathv[0];
        globfree(&found);
        if (deb.empty()) {
            *error = "apt-get download tightvnc-java failed: " + fetched.out + fetched.err;
            return "";
        }
        ProcessOptions unpack;
        unpack.argv = {"/usr/bin/dpkg-deb", "-x", deb, dir + "/root"};
        ProcessResult unpacked = RunProcess(unpack);
        if (unpacked.status != 0) {
            *error = "dpkg-deb -x failed: " + unpacked.err;
            return "";
        }
    }
    std::string bytes = ReadFile(jar);
    if (bytes.empty()) *error = jar + " is missing from the package";
    return bytes;
}

// A third-party applet from Debian, served by the gateway with a page that
// names its parameters in lower case (the applet asks for "HOST", "PORT",
// "Show Controls"), asking for no window of its own: it runs in the
// launcher's VM in the window of the page's size, connects to a real VNC
// server and draws that server's desktop; closing the window ends it.
TEST_F(JavaDisplayTest, DebianVncViewerAppletRunsEmbeddedWithLowerCaseParameters) {
    std::string error;
    const std::string viewer = DebianVncViewerArchive(&error);
    ASSERT_FALSE(viewer.empty()) << error;
    VncServer vnc(320, 240);
    ASSERT_TRUE(vnc.ok()) << vnc.log();
    s_gw->writeFile(std::string(kAppletDir) + "VncViewer.jar", viewer);
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "tightvncviewer.VncViewer.class",
          {{"host", "127.0.0.1"},
           {"port", std::to_string(vnc.port())},
           {"open new window", "no"},
           {"show controls", "no"},
           {"offer relogin", "no"}},
          "VncViewer.jar", "name=\"TightVNC Viewer\" width=\"320\" height=\"240\"");
    int pid = Start();
    ASSERT_GT(pid, 0);
    std::vector<std::string> windows = s_x->WaitForWindows(pid, 30000);
    ASSERT_EQ(windows.size(), 1u) << ReadFile(m_home.file("wexl.log"))
                                  << ReadFile(m_home.file("stderr.txt"));
    EXPECT_EQ(s_x->Xdotool({"getwindowname", windows[0]}), "TightVNC Viewer\n");
    // The peer saw the applet connect.
    EXPECT_TRUE(vnc.WaitForLog("Connections: accepted: 127.0.0.1", 20000))
        << vnc.log() << ReadFile(m_home.file("stderr.txt"));

    // The window shows the server's desktop (xlogo: black on white), not an
    // empty applet area of one colour.
    int x = 0, y = 0;
    for (const std::string &line :
         Lines(s_x->Xdotool({"getwindowgeometry", "--shell", windows[0]}))) {
        if (line.rfind("X=", 0) == 0) x = atoi(line.c_str() + 2);
        if (line.rfind("Y=", 0) == 0) y = atoi(line.c_str() + 2);
    }
    const std::string shot = m_home.file("screen.png");
    int colours = 0;
    double deviation = 0;
    long deadline = NowMs() + 20000;
    do {
        usleep(300000);
        colours = 0;
        deviation = 0;
        if (s_x->Screenshot(shot)) ImageStats(shot, x, y, 320, 240, &colours, &deviation);
    } while ((colours < 2 || deviation < 0.1) && NowMs() < deadline);
    EXPECT_GE(colours, 2);
    EXPECT_GE(deviation, 0.1) << ReadFile(m_home.file("stderr.txt"));

    ASSERT_TRUE(s_x->RequestClose(windows[0]));
    EXPECT_EQ(WaitExit(pid, 20000), 0) << ReadFile(m_home.file("wexl.log"));
    std::string log = ReadFile(m_home.file("wexl.log"));
    EXPECT_NE(log.find("Quorvel Java Launcher sucessfully launched applet."), std::string::npos);
    // -Xcheck:jni also reports the JDK's own font code (a native method of
    // java.desktop); only reports about the launcher's calls count here.
    // The report's stack follows on the reporting thread's next line; other
    // threads' lines may stand between them.
    auto threadOf = [](const std::string &line) {
        size_t open = line.find("wexl[");
        size_t close = open == std::string::npos ? open : line.find(']', open);
        return close == std::string::npos ? std::string() : line.substr(open, close - open);
    };
    std::vector<std::string> lines = Lines(log);
    for (size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].find("in native method") == std::string::npos) continue;
        const std::string thread = threadOf(lines[k]);
        size_t next = k + 1;
        while (next < lines.size() && threadOf(lines[next]) != thread) ++next;
        bool jdk = next < lines.size() && lines[next].find("Native Method") != std::string::npos &&
                   lines[next].find("(java.") != std::string::npos;
        EXPECT_TRUE(jdk) << lines[k] << (next < lines.size() ? "\n" + lines[next] : "");
    }
    EXPECT_EQ(ReadFile(m_home.file("stdout.bin")), "");
}

}  // namespace
