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
#include "common/xvfb.h"

using namespace wexltest;

namespace {

// The launchers here load the Java VM: no leak check at their exit.
const bool kJavaVmInChildren = (wexltest::SetChildLeakCheck(false), true);

const char kUserAgent[] = "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0";
const char kJdkHome[] = "/usr/lib/jvm/java-17-openjdk-amd64";
// Where the gateway serves the applet archives: the code base "/apps/" with
// the session cookies that the launcher puts into its URL.
const char kCheckJni[] = "JAVA_TOOL_OPTIONS=-Xcheck:jni";
const char kAppletDir[] = "apps/,QXID=qxsecret42,QXDID=qdsecret43+/";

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
        for (const char *name : {"one.jar", "two.jar", "dummyDMZ.jar", "three.jar"})
            s_gw->writeFile(std::string(kAppletDir) + name, s_applet);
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
               const std::string &archive = "one.jar,/two.jar,dummyDMZ.jar,three.jar") {
        s_gw->writeFile("zarn-cached/wexl/QuorvelJavaLauncher.jar", launcherJar);
        std::string page = "<html><body><applet code=\"" + code + "\" archive=\"" + archive +
                           "\" codebase=\"/apps/\" width=\"10\" height=\"10\">"
                           "<param name=\"QuorvelJavaLauncher\" value=\"" +
                           Sha256Hex(launcherJar) + "\"><param name=\"wexltest.out\" value=\"" +
                           out() + "\"><PARAM NAME=\"MixedCase\" VALUE=\"Mixed value\">";
        for (auto &p : extra) page += "<param name=\"" + p.first + "\" value=\"" + p.second + "\">";
        page += "</applet></body></html>";
        s_gw->writeFile("jgpm/wexlparams.cgi", page);
    }
    std::string out() const { return m_home.file("applet.out"); }

    KeyValues Command() const {
        return {{"AppId", "JGPM"},
                {"AppAction", "Start"},
                {"LaunchParamsURL", "/jgpm/wexlparams.cgi?app=JGPM"},
                {"ServerTokens", "DSID=secret0123456789"},
                {"Host", s_gw->host() + ":" + std::to_string(s_gw->port())},
                {"SrvCertMd5", s_gw->certMd5()},
                {"UserAgent", kUserAgent},
                {"Locale", "en-US"},
                {"ServerVersion", "9.1.4"},
                {"TimeStamp", "1700000000000"}};
    }
    // One run with a log of its own. The VM checks every JNI call of the
    // launcher (-Xcheck:jni): a misuse is reported on standard error, and
    // fails the test.
    LauncherRun Run(const std::vector<std::string> &env = {}) {
        unlink(m_home.file("wexl.log").c_str());
        WriteFile(m_home.file("version.ini"), "WEXL version=9.1.4\n");
        std::vector<std::string> all = env;
        all.push_back(kCheckJni);
        LauncherRun run = RunLauncher(m_home, MessageFrame(EncodeCommand(Command())), all);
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

TEST_F(JavaLaunchTest, EntryResultsDecideTheLogAndTheDialog) {
    struct {
        const char *result;
        const char *line;  // the line that only this result logs
        bool dialog;
    } cases[] = {
        {"1", "Invocation of  Quorvel Java Launcher invokeQuorvelApplet method succeeded.", false},
        {"0", "invokeQuorvelApplet method failed with code", false},
        {"2", "invokeQuorvelApplet method failed with code", false},
        {"-1", "Failed to invoke Quorvel Java Launcher to host applet with retVal=-1.", true},
        {"-7", "Failed to invoke Quorvel Java Launcher to host applet with retVal=-7.", true},
    };
    for (auto &c : cases) {
        Serve(JavaArchive("wexltest-fixed-launcher.jar"), "wexltest.TestRunnable",
              {{"wexltest.result", c.result}});
        LauncherRun run = Run(CurrentJava());
        EXPECT_EQ(run.process.status, 0) << c.result << "\n" << run.log << run.process.err;
        EXPECT_TRUE(run.Has(c.line)) << c.result << "\n" << run.log;
        EXPECT_EQ(run.Has("No display to show message 710"), c.dialog) << c.result;
        EXPECT_EQ(run.Has("Quorvel Java Launcher sucessfully launched applet."), !c.dialog)
            << c.result;
        EXPECT_TRUE(run.Has("JNIClient exiting post DestroyJavaVM.")) << c.result;
    }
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

TEST_F(JavaDisplayTest, AppletGetsItsParametersFromItsStub) {
    Serve(JavaArchive("QuorvelJavaLauncher.jar"), "wexltest.TestApplet.class");
    LauncherRun run = Run({std::string("JAVA_HOME=") + kJdkHome, s_x->env()});
    ASSERT_EQ(run.process.status, 0) << run.log << run.process.err;
    auto rec = Record(out());
    EXPECT_EQ(Value(rec, "started"), "applet-init") << run.process.err;
    EXPECT_EQ(Value(rec, "appletStart"), "yes");  // init, then start
    std::map<std::string, std::string> params = WithPrefix(rec, "param.");
    EXPECT_GE(params.size(), 10u);
    EXPECT_EQ(WithPrefix(rec, "stubParam."), params);
    EXPECT_EQ(params["MixedCase"], "Mixed value");
    EXPECT_EQ(Value(rec, "stubCodeBase"), "file:" + m_home.path() + "/");
    EXPECT_EQ(Value(rec, "stubDocumentBase"), "file:" + m_home.path() + "/");
    EXPECT_TRUE(run.Has("Quorvel Java Launcher sucessfully launched applet."));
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
}

}  // namespace
