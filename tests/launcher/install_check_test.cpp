// The installation self-check, run as a person runs it: "wexllinux --check"
// on a launcher installed in a test home the way the install step lays it
// out (home/wexllinux/bin with version.ini and cert/domain.crt, host
// manifests in the browsers' per-user folders), with a real Java runtime and
// a real X server. A clean install passes; each broken part is named on its
// own line with a fix, and the exit status is 1.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/frames.h"
#include "common/home.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/signing.h"
#include "common/xvfb.h"

using namespace wexltest;

namespace {

// The launchers here load the Java VM: no leak check at their exit.
const bool kJavaVmInChildren = (wexltest::SetChildLeakCheck(false), true);

// Every Check sets JAVA_HOME to this JDK, so it must be installed on the test machine; the clean
// run expects its lib/server/libjvm.so to load.
const char kJdkHome[] = "/usr/lib/jvm/java-17-openjdk-amd64";
// Written into the Chromium manifest's "allowed_origins" and passed as the first argument when a
// start from Chromium is imitated.
const char kChromiumOrigin[] = "chrome-extension://ifjfpolcinmiiaekjmhgjfcncjcjklid/";
// Written into the Firefox manifest's "allowed_extensions"; a Firefox start passes it after the
// manifest path.
const char kFirefoxId[] = "wexl@quorvel.com";

// mkdir -p makes every missing parent and accepts folders that already exist; its status is not
// checked, so a failure only shows up later as a missing file.
void MakeDirs(const std::string &path) {
    ProcessOptions o;
    o.argv = {"/bin/mkdir", "-p", path};
    RunProcess(o);
}

// Builds the host manifest by plain string concatenation with no JSON escaping, so path, key and
// names must not hold quotes or backslashes. allowKey selects the Firefox or Chromium form, and a
// name other than the default makes the "does not describe the host" case.
std::string Manifest(const std::string &path, const std::string &allowKey,
                     const std::string &allowed, const std::string &name = "wexllinux") {
    return "{\n  \"name\": \"" + name +
           "\",\n  \"description\": \"Quorvel application launcher\",\n  \"path\": \"" + path +
           "\",\n  \"type\": \"stdio\",\n  \"" + allowKey + "\": [\"" + allowed + "\"]\n}\n";
}

// Keeps the result of one "--check" run. lines hold standard output only, so the line counts
// ignore standard error; out joins both streams for failure messages; status stays -1 until a run
// fills it.
struct CheckRun {
    int status = -1;
    std::vector<std::string> lines;
    std::string out;
    // Keeps lines beginning with "problem: " (nine characters); a shorter line compares unequal
    // and is skipped.
    std::vector<std::string> Problems() const {
        std::vector<std::string> p;
        for (auto &l : lines)
            if (l.compare(0, 9, "problem: ") == 0) p.push_back(l);
        return p;
    }
    // Matches text only inside "ok: " lines, so the same words in a problem line do not count as a
    // pass.
    bool HasOk(const std::string &text) const {
        for (auto &l : lines)
            if (l.compare(0, 4, "ok: ") == 0 && l.find(text) != std::string::npos) return true;
        return false;
    }
};

class InstallCheckTest : public ::testing::Test {
protected:
    // One X server and one signing workshop serve the whole suite. The good signer's certificate
    // becomes the installed domain.crt, and the stranger's is used only in the "names another
    // signer" case.
    static void SetUpTestSuite() {
        s_xvfb = new Xvfb();
        s_signing = new SigningWorkshop();
        ASSERT_TRUE(s_signing->ok()) << s_signing->error();
        s_signer = s_signing->makeSigner("good", "/CN=Quorvel Launcher Signing");
        s_stranger = s_signing->makeSigner("stranger", "/CN=Someone Else");
        ASSERT_FALSE(s_signer.cert.empty()) << s_signing->error();
    }
    static void TearDownTestSuite() {
        delete s_xvfb;
        delete s_signing;
        s_xvfb = nullptr;
        s_signing = nullptr;
    }

    // A clean per-user install in a fresh home: the launcher, its version
    // file and signer certificate, and the manifests of Firefox and
    // Chromium naming it.
    void Install(TestHome &home) {
        // mkdir -p on bin/cert also creates bin, which the copies below need.
        MakeDirs(BinDir(home) + "/cert");
        RunProcess(Options({"/bin/cp", LauncherBinary(), Exe(home)}));
        // The modules are copied into the same folder as the installed launcher binary.
        for (const std::string &module : LauncherModules())
            RunProcess(Options({"/bin/cp", module, BinDir(home) + "/"}));
        // The check reads the "WEXL version=" key; 9.1.4 is the value the clean run expects to see
        // reported.
        WriteFile(BinDir(home) + "/version.ini", "WEXL version=9.1.4\n");
        WriteFile(BinDir(home) + "/cert/domain.crt", ReadFile(s_signer.cert));
        MakeDirs(home.file(".mozilla/native-messaging-hosts"));
        // Both manifests name the installed copy, not the build-tree binary, so the check can find
        // "this launcher" in them.
        WriteFile(FirefoxManifest(home), Manifest(Exe(home), "allowed_extensions", kFirefoxId));
        MakeDirs(home.file(".config/chromium/NativeMessagingHosts"));
        WriteFile(ChromiumManifest(home), Manifest(Exe(home), "allowed_origins", kChromiumOrigin));
    }
    static std::string BinDir(const TestHome &home) { return home.file("wexllinux/bin"); }
    static std::string Exe(const TestHome &home) { return BinDir(home) + "/wexllinux"; }
    static std::string FirefoxManifest(const TestHome &home) {
        return home.file(".mozilla/native-messaging-hosts/wexllinux.json");
    }
    static std::string ChromiumManifest(const TestHome &home) {
        return home.file(".config/chromium/NativeMessagingHosts/wexllinux.json");
    }
    static ProcessOptions Options(const std::vector<std::string> &argv) {
        ProcessOptions o;
        o.argv = argv;
        return o;
    }

    // Runs the installed launcher with --check; the environment of a desktop
    // session unless `env`/`unset` say otherwise.
    CheckRun Check(const TestHome &home, const std::vector<std::string> &env = {},
                   const std::vector<std::string> &unset = {}) {
        // Starts from the test home's environment, then adds the fixed JDK and the private
        // display; extra env entries come after these.
        ProcessOptions o = Options({Exe(home), "--check"});
        o.env = home.env();
        o.env.push_back(std::string("JAVA_HOME=") + kJdkHome);
        o.env.push_back(s_xvfb->env());
        for (auto &e : env) o.env.push_back(e);
        o.unsetEnv = unset;
        // WAYLAND_DISPLAY is always removed, so only DISPLAY decides the display check; removing
        // DISPLAY too gives the "no display" problem.
        o.unsetEnv.push_back("WAYLAND_DISPLAY");
        // Running from / keeps the result independent of the caller's current folder.
        o.workingDir = "/";
        ProcessResult r = RunProcess(o);
        CheckRun run;
        run.status = r.status;
        run.out = r.out + r.err;
        run.lines = Lines(r.out);
        return run;
    }

    static Xvfb *s_xvfb;
    static SigningWorkshop *s_signing;
    static Signer s_signer, s_stranger;
};

// Static members of the fixture, set in SetUpTestSuite and cleared in TearDownTestSuite.
Xvfb *InstallCheckTest::s_xvfb = nullptr;
SigningWorkshop *InstallCheckTest::s_signing = nullptr;
Signer InstallCheckTest::s_signer, InstallCheckTest::s_stranger;

TEST_F(InstallCheckTest, CleanInstallPassesEveryCheck) {
    ASSERT_TRUE(s_xvfb->ok());
    TestHome home;
    Install(home);
    CheckRun run = Check(home);
    EXPECT_EQ(run.status, 0) << run.out;
    // Six browsers, version, certificate, Java, log, display.
    ASSERT_EQ(run.lines.size(), 11u) << run.out;
    // A clean install must give no problem line and no other kind of line.
    for (auto &l : run.lines) EXPECT_EQ(l.compare(0, 4, "ok: "), 0) << l;
    EXPECT_TRUE(
        run.HasOk("Firefox host manifest " + FirefoxManifest(home) + " names this launcher"))
        << run.out;
    EXPECT_TRUE(
        run.HasOk("Chromium host manifest " + ChromiumManifest(home) + " names this launcher"));
    // Only folders the test creates exist here, so with no .config/google-chrome Chrome counts as
    // unused; creating that folder without a manifest turns this line into a problem.
    EXPECT_TRUE(run.HasOk("Google Chrome not used here"));
    EXPECT_TRUE(run.HasOk("installed version 9.1.4 (" + BinDir(home) + "/version.ini)"));
    EXPECT_TRUE(run.HasOk("signer certificate " + BinDir(home) + "/cert/domain.crt"));
    EXPECT_TRUE(run.HasOk("Java VM library " + std::string(kJdkHome) + "/lib/server/libjvm.so"));
    EXPECT_TRUE(run.HasOk("log file " + home.file("wexl.log")));
    EXPECT_TRUE(run.HasOk("display " + s_xvfb->display() + " for dialogs"));
    // The check writes nothing: no log is made.
    EXPECT_FALSE(FileExists(home.file("wexl.log")));

    // The package layout keeps the certificate one level up.
    MakeDirs(home.file("wexllinux/cert"));
    // Moves the certificate from bin/cert to wexllinux/cert; the check must accept that location
    // as well.
    ASSERT_EQ(rename((BinDir(home) + "/cert/domain.crt").c_str(),
                     home.file("wexllinux/cert/domain.crt").c_str()),
              0);
    run = Check(home);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.HasOk("signer certificate " + home.file("wexllinux/cert/domain.crt")))
        << run.out;

    // Without JAVA_HOME the runtime of /usr/bin/java, as a launch finds it.
    run = Check(home, {}, {"JAVA_HOME"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.HasOk("(the runtime of /usr/bin/java)")) << run.out;
}

TEST_F(InstallCheckTest, EachBrokenPartIsNamedWithItsFix) {
    ASSERT_TRUE(s_xvfb->ok());
    struct Case {
        const char *name;
        // Runs on a fresh clean install, so each case breaks exactly one part and leaves the rest
        // passing.
        std::function<void(InstallCheckTest &, TestHome &)> breakIt;
        std::vector<std::string> env, unset;
        std::string problem;  // the one problem line holds this
    };
    const std::string jdk = kJdkHome;
    const std::vector<Case> cases = {
        {"browser used without a manifest",
         [](InstallCheckTest &, TestHome &h) { MakeDirs(h.file(".config/google-chrome")); },
         {},
         {},
         "Google Chrome host manifest"},
        {"manifest not JSON",
         [](InstallCheckTest &, TestHome &h) { WriteFile(ChromiumManifest(h), "{\"name\": "); },
         {},
         {},
         "is not a JSON object"},
        {"manifest a JSON array",
         [](InstallCheckTest &, TestHome &h) { WriteFile(ChromiumManifest(h), "[1]"); },
         {},
         {},
         "is not a JSON object (another JSON value)"},
        {"manifest of another host",
         [](InstallCheckTest &, TestHome &h) {
             // A valid manifest whose name is "other" and which allows "x", so only the host name
             // is wrong.
             WriteFile(FirefoxManifest(h), Manifest(Exe(h), "allowed_extensions", "x", "other"));
         },
         {},
         {},
         "does not describe the host \"wexllinux\""},
        {"Firefox manifest with the Chromium key",
         [](InstallCheckTest &, TestHome &h) {
             // The Chromium key in the Firefox file, so the expected "allowed_extensions" list is
             // missing.
             WriteFile(FirefoxManifest(h), Manifest(Exe(h), "allowed_origins", kChromiumOrigin));
         },
         {},
         {},
         "has no \"allowed_extensions\" list"},
        {"manifest naming a missing executable",
         [](InstallCheckTest &, TestHome &h) {
             WriteFile(ChromiumManifest(h),
                       Manifest(h.file("gone/wexllinux"), "allowed_origins", kChromiumOrigin));
         },
         {},
         {},
         "which does not exist"},
        {"manifest naming another program",
         [](InstallCheckTest &, TestHome &h) {
             WriteFile(FirefoxManifest(h), Manifest("/bin/true", "allowed_extensions", kFirefoxId));
         },
         {},
         {},
         "names /bin/true, which is not this launcher"},
        {"manifest naming a relative path",
         [](InstallCheckTest &, TestHome &h) {
             WriteFile(FirefoxManifest(h),
                       Manifest("wexllinux/bin/wexllinux", "allowed_extensions", kFirefoxId));
         },
         {},
         {},
         "absolute \"path\""},
        {"manifest far too large",
         [](InstallCheckTest &, TestHome &h) {
             // 70000 spaces, too much for the check to read as a manifest.
             WriteFile(ChromiumManifest(h), std::string(70000, ' '));
         },
         {},
         {},
         "cannot be read"},
        {"no browser has a manifest",
         [](InstallCheckTest &, TestHome &h) {
             // Removes both browser folders, so no browser counts as used and there is nothing to
             // check.
             RunProcess(Options({"/bin/rm", "-rf", h.file(".mozilla"), h.file(".config")}));
         },
         {},
         {},
         "no browser has a host manifest naming this launcher"},
        {"version file missing",
         [](InstallCheckTest &, TestHome &h) { unlink((BinDir(h) + "/version.ini").c_str()); },
         {},
         {},
         "version.ini missing"},
        {"version file without the version key",
         [](InstallCheckTest &, TestHome &h) {
             // The value is right but the "WEXL " part of the key is missing.
             WriteFile(BinDir(h) + "/version.ini", "version=9.1.4\n");
         },
         {},
         {},
         "does not hold \"WEXL version=<version>\""},
        {"signer certificate missing",
         [](InstallCheckTest &, TestHome &h) { unlink((BinDir(h) + "/cert/domain.crt").c_str()); },
         {},
         {},
         "no signer certificate cert/domain.crt"},
        {"signer certificate not a certificate",
         [](InstallCheckTest &, TestHome &h) {
             // A PEM header with a body that is not a valid certificate.
             WriteFile(BinDir(h) + "/cert/domain.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n");
         },
         {},
         {},
         "is not a readable PEM certificate"},
        {"signer certificate of someone else",
         [](InstallCheckTest &, TestHome &h) {
             WriteFile(BinDir(h) + "/cert/domain.crt", ReadFile(s_stranger.cert));
         },
         {},
         {},
         "names another signer"},
        {"JAVA_HOME without a runtime",
         [](InstallCheckTest &, TestHome &) {},
         {"JAVA_HOME=/nonexistent-java"},
         {},
         "no Java VM library (libjvm.so) in JAVA_HOME="},
        {"JAVA_HOME with a broken VM library",
         [](InstallCheckTest &, TestHome &h) {
             // A JAVA_HOME layout whose libjvm.so is plain text, so loading it has to fail.
             MakeDirs(h.file("badjava/lib/server"));
             WriteFile(h.file("badjava/lib/server/libjvm.so"), "not a library");
         },
         {},
         {},
         "cannot be loaded"},
        {"log file that cannot be written",
         [](InstallCheckTest &, TestHome &h) { MakeDirs(h.file("wexl.log")); },
         {},
         {},
         "log file"},
        {"no display",
         [](InstallCheckTest &, TestHome &) {},
         {},
         {"DISPLAY"},
         "no display (DISPLAY and WAYLAND_DISPLAY unset)"},
        {"display nobody serves",
         [](InstallCheckTest &, TestHome &) {},
         {"DISPLAY=:65000"},
         {},
         "display :65000 does not answer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        Install(home);
        c.breakIt(*this, home);
        std::vector<std::string> env = c.env;
        // The path of this case depends on the fresh home, which does not exist yet when the table
        // is built, so it is added here.
        if (std::string(c.name) == "JAVA_HOME with a broken VM library")
            env.push_back("JAVA_HOME=" + home.file("badjava"));
        CheckRun run = Check(home, env, c.unset);
        EXPECT_EQ(run.status, 1) << run.out;
        std::vector<std::string> problems = run.Problems();
        // Exactly one problem line: breaking one part must not cause failures in other checks.
        ASSERT_EQ(problems.size(), 1u) << run.out;
        EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
        EXPECT_NE(problems[0].find("; fix: "), std::string::npos) << problems[0];
        // Every other check still reports.
        EXPECT_EQ(run.lines.size(), c.problem.find("no browser") == 0 ? 12u : 11u) << run.out;
    }
}

// A relative HOME is refused as the self-upgrade refuses it (one lookup of
// the home for both), instead of checking manifests the installer would
// never write.
TEST_F(InstallCheckTest, RelativeHomeIsRefusedAsByTheInstaller) {
    ASSERT_TRUE(s_xvfb->ok());
    TestHome home;
    Install(home);
    // HOME given as a relative path overrides the test home's value for this run only.
    CheckRun run = Check(home, {"HOME=relative/home"});
    EXPECT_EQ(run.status, 1) << run.out;
    std::vector<std::string> problems = run.Problems();
    ASSERT_EQ(problems.size(), 1u) << run.out;
    EXPECT_NE(problems[0].find("no usable home: HOME must be an absolute path"), std::string::npos)
        << problems[0];
    // With no usable home, no manifest line of any kind appears.
    EXPECT_EQ(run.out.find("host manifest"), std::string::npos) << run.out;
    // The certificate and version checks do not depend on the home.
    EXPECT_NE(run.out.find("ok: signer certificate " + BinDir(home) + "/cert/domain.crt"),
              std::string::npos)
        << run.out;
}

// No display is needed here: a hello needs no dialog.
TEST_F(InstallCheckTest, BrowserStartsStayHostStarts) {
    TestHome home;
    Install(home);
    // Chromium passes the origin, Firefox the manifest path and the
    // extension id; "--check" among other arguments is no check either.
    const std::vector<std::vector<std::string>> argumentLists = {
        {kChromiumOrigin},
        {FirefoxManifest(home), kFirefoxId},
        {"--check", kFirefoxId},
        {kChromiumOrigin, "--parent-window=0"}};
    // Each argument list must be treated as a browser start: the hello is answered, the log
    // records it, and status 0 shows that no self-check ran.
    for (const auto &args : argumentLists) {
        // The first argument names the case in failure messages.
        SCOPED_TRACE(args[0]);
        LauncherRun run = RunLauncher(home, MessageFrame("WEBPAGE_HELLO_WEXL"), {}, args);
        EXPECT_EQ(run.process.status, 0) << run.process.err;
        bool ok = false;
        // Exactly one answer frame, and ok shows that the output parsed as whole frames.
        EXPECT_EQ(ParseFrames(run.process.out, &ok),
                  std::vector<std::string>{"{\"message\": \"WEXL_HELLO_WEBPAGE\"}"});
        EXPECT_TRUE(ok);
        EXPECT_TRUE(run.Has("Got Hello message from extension")) << run.log;
    }
}

}  // namespace
