// The self-upgrade end to end: a launcher installed in a test home upgrades
// itself from real deb and rpm packages (built by the project's package
// script and signed by its signing tool) served by the nginx test gateway,
// and the next launcher resumes the saved command. Every refused package,
// the attacks of someone holding only a genuine package and the public
// signer certificate among them (forged by tests/trust/fixtures/
// forge_package.py), leaves the home, a victim directory and TMPDIR as they
// were while the old launcher answers the hello and carries the command
// out; an upgrade killed at any point leaves a launcher that answers the
// hello.
#include "common/frames.h"
#include "common/home.h"
#include "common/nginx_gateway.h"
#include "common/paths.h"
#include "common/signing.h"
#include "common/tree.h"
#include "trust/elf_signature.h"

#include <dirent.h>
#include <jansson.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

const char kStarted[] = "{\"message\": \"WEXL_UPGRADE_STARTED\"}";
const char kFinished[] = "{\"message\": \"WEXL_UPGRADE_FINISHED\"}";
const char kFailed[] = "{\"message\": \"WEXL_UPGRADE_FAILED\"}";
const char kHelloAnswer[] = "{\"message\": \"WEXL_HELLO_WEBPAGE\"}";
const char kLaunchRequest[] = "GET /nlk/wexlparams.cgi?app=nlk HTTP/1.0";
const char kSavedCommand[] = "wexlautoupgrade.params";

// Every file below a directory: relative path -> mode and content.
typedef std::map<std::string, std::string> Snapshot;
// nftw gives its callback no user pointer, so TakeSnapshot passes the target map and the root's
// path length through these globals. They are set only while one TakeSnapshot call runs, so two
// snapshots cannot be taken at once.
Snapshot *g_snapshot = nullptr;
size_t g_snapshotRoot = 0;
// Keys are paths relative to the walked root. Walking "/h/wexllinux" (12 characters) turns
// "/h/wexllinux/bin/x" into "/bin/x", and the root itself becomes "/". Regular files record their
// mode and full content. Symbolic links record only a marker, since FTW_PHYS keeps them from being
// followed. Directories record their mode under a key with a trailing slash. Other entry types are
// skipped, and returning 0 keeps the walk going.
int AddToSnapshot(const char *path, const struct stat *st, int type, struct FTW *) {
    std::string rel = std::string(path).substr(g_snapshotRoot);
    if (type == FTW_F)
        (*g_snapshot)[rel] = std::to_string(st->st_mode) + ":" + ReadFile(path);
    else if (type == FTW_SL)
        (*g_snapshot)[rel] = "link";
    else if (type == FTW_D)
        (*g_snapshot)[rel + "/"] = std::to_string(st->st_mode);
    return 0;
}
// A missing directory makes nftw fail before adding anything, so the snapshot comes back empty.
// The 16 is how many directory descriptors nftw may hold open at once.
Snapshot TakeSnapshot(const std::string &dir) {
    Snapshot s;
    g_snapshot = &s;
    g_snapshotRoot = dir.size();
    nftw(dir.c_str(), AddToSnapshot, 16, FTW_PHYS);
    g_snapshot = nullptr;
    return s;
}

// A directory that cannot be opened counts as not empty. A missing TMPDIR therefore fails the
// emptiness checks instead of passing them.
bool DirectoryEmpty(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++n;
    closedir(d);
    return n == 0;
}

// A launcher installed in a test home as the per-user tree holds it:
// wexllinux/bin/{wexllinux,version.ini,cert/domain.crt}. The launcher runs
// from there, with the bin directory as its working directory and a private
// TMPDIR.
class InstalledLauncher {
public:
    // `homeDir` empty: a fresh home; otherwise that directory is made (and
    // removed at the end).
    InstalledLauncher(const std::string &executable, const std::string &version,
                      const std::string &signerCert, const std::string &homeDir = "")
        : m_home(homeDir), m_tmp(MakeTempDir("tmp")), m_ownHome(homeDir) {
        // With a given path, the home directory is made here with mode 0700. m_ownHome keeps that
        // path so the destructor removes it.
        if (!m_ownHome.empty()) mkdir(m_ownHome.c_str(), 0700);
        std::string bin = binDir();
        // mkdir -p also creates the wexllinux and bin directories above cert.
        EXPECT_EQ(RunTool({"/bin/mkdir", "-p", bin + "/cert"}), 0);
        EXPECT_EQ(RunTool({"/bin/cp", executable, bin + "/wexllinux"}), 0);
        for (const std::string &module : LauncherModules())
            EXPECT_EQ(RunTool({"/bin/cp", module, bin + "/"}), 0);
        // The mode is set explicitly so the copied launcher is executable whatever mode cp gave
        // it.
        chmod((bin + "/wexllinux").c_str(), 0755);
        // The upgrade compares the package version with this line. With "9.1.0", a 9.1.4 package
        // is newer and a 9.0.9 package is refused as older.
        WriteFile(bin + "/version.ini", "WEXL version=" + version + "\n");
        // An empty signerCert leaves no cert/domain.crt. The no-certificate refusal row and the
        // package-layout test rely on that absence.
        if (!signerCert.empty()) WriteFile(bin + "/cert/domain.crt", ReadFile(signerCert));
    }
    // Removes the private TMPDIR, and the home only when this object made it from a given path.
    ~InstalledLauncher() {
        RunTool({"/bin/rm", "-rf", m_tmp});
        if (!m_ownHome.empty()) RunTool({"/bin/rm", "-rf", m_ownHome});
    }

    std::string binDir() const { return m_home.path() + "/wexllinux/bin"; }
    std::string executable() const { return binDir() + "/wexllinux"; }
    std::string manifest() const {
        return m_home.path() + "/.mozilla/native-messaging-hosts/wexllinux.json";
    }
    const TestHome &home() const { return m_home; }
    const std::string &tmp() const { return m_tmp; }

    // TMPDIR points at a directory private to this installation, so the tests can check that an
    // upgrade leaves nothing there.
    std::vector<std::string> env() const {
        std::vector<std::string> env = m_home.env();
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("TMPDIR=" + m_tmp);
        return env;
    }
    // DISPLAY and WAYLAND_DISPLAY are removed so no dialog can appear. The message goes in as one
    // framed stdin input, the launcher starts in bin, and a run is cut off after 60 seconds.
    ProcessOptions options(const std::string &message) const {
        ProcessOptions o;
        o.argv = {executable()};
        o.env = env();
        o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        // unsetHome makes the launcher find the home without HOME. passwdFile adds
        // NSS_WRAPPER_PASSWD pointing at a substitute password file.
        if (unsetHome) o.unsetEnv.push_back("HOME");
        if (!passwdFile.empty()) o.env.push_back("NSS_WRAPPER_PASSWD=" + passwdFile);
        o.input = MessageFrame(message);
        o.workingDir = binDir();
        o.timeoutMs = 60000;
        return o;
    }
    // The log is read from wexl.log in the home after the process ends, and then split into lines
    // for Has checks.
    LauncherRun run(const std::string &message) const {
        LauncherRun r;
        r.process = RunProcess(options(message));
        r.log = ReadFile(m_home.file("wexl.log"));
        r.lines = Lines(r.log);
        return r;
    }
    // The installed files, without the saved command and the log.
    Snapshot tree() const {
        // The wexllinux tree, without the saved command, and the .mozilla tree are merged into one
        // map so the whole installed state compares with a single ==. wexl.log sits in the home
        // root, outside both walks.
        Snapshot s = TakeSnapshot(m_home.path() + "/wexllinux");
        s.erase("/bin/" + std::string(kSavedCommand));
        Snapshot m = TakeSnapshot(m_home.path() + "/.mozilla");
        // A key such as "/native-messaging-hosts/wexllinux.json" becomes
        // "mozilla/native-messaging-hosts/wexllinux.json", so it cannot collide with a wexllinux
        // key.
        for (auto &e : m) s["mozilla" + e.first] = e.second;
        return s;
    }

    // Run without HOME, and with another password database when set.
    bool unsetHome = false;
    std::string passwdFile;

private:
    // The members are initialised in declaration order: the home first, then the private TMPDIR,
    // then the path to remove.
    TestHome m_home;
    std::string m_tmp;
    std::string m_ownHome;
};

// An unparsable stdout is recorded as a test failure, but the frames that were parsed are still
// returned so the comparisons that follow go on.
std::vector<std::string> FramesOf(const LauncherRun &run) {
    bool ok = false;
    std::vector<std::string> frames = ParseFrames(run.process.out, &ok);
    EXPECT_TRUE(ok);
    return frames;
}

// The fixture paths, signers and gateway live in statics shared by every test in one process.
// SetUpTestSuite builds or reuses the files and starts the gateway, and TearDownTestSuite frees
// the gateway and the workshop.
class UpgradeTest : public ::testing::Test {
protected:
    // The signers and packages are made once and kept in the build tree for
    // every test process of this program (ctest runs each test in a process
    // of its own); a stamp of the launcher, the tools, the package script
    // and this program tells when they must be made again.
    static std::string FixtureStamp() {
        // Each file adds a line with its path, size and modification time to the nanosecond. If
        // any file is missing, the function returns an empty stamp, which never matches and so
        // forces a rebuild.
        std::string stamp;
        const std::string files[] = {
            LauncherBinary(),
            SigningTool(),
            std::string(SourceDir()) + "/scripts/package.sh",
            std::string(SourceDir()) + "/scripts/package/wexllinux.json",
            std::string(SourceDir()) + "/tests/trust/fixtures/forge_package.py",
            "/proc/self/exe"};
        for (const std::string &f : files) {
            struct stat st;
            if (stat(f.c_str(), &st) != 0) return "";
            stamp += f + " " + std::to_string(st.st_size) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                     "\n";
        }
        return stamp;
    }

    static void SetUpTestSuite() {
        const std::string d = std::string(BuildDir()) + "/test-upgrade-fixture";
        // Test processes may run in parallel. The exclusive flock lets one process build the
        // fixture while the others wait and then find a matching stamp. The lock file sits beside
        // the fixture directory, so rm -rf of that directory leaves it alone.
        int lock = open((d + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        const std::string stamp = FixtureStamp();
        const bool made = !stamp.empty() && ReadFile(d + "/stamp") == stamp;
        // A stale or half-built fixture is removed entirely, so old files never mix with new ones.
        if (!made) RunTool({"/bin/rm", "-rf", d});
        // MakeFixture runs even when the files exist, because it also fills in the static paths
        // and reads the genuine tree.
        MakeFixture(d, made);
        // The stamp is written last and only when nothing failed, so an interrupted or failed
        // build is redone by the next process.
        if (!made && !HasFailure()) WriteFile(d + "/stamp", stamp);
        flock(lock, LOCK_UN);
        close(lock);
        // The check comes only after unlocking, because an ASSERT returns from this function.
        ASSERT_FALSE(HasFailure());

        s_gw = new NginxGateway();
        ASSERT_TRUE(s_gw->ok()) << s_gw->error();
        // The launch page that a carried-out command requests; its access-log line is what
        // LaunchRequests counts.
        s_gw->writeFile("nlk/wexlparams.cgi", "<PARAM NAME=\"a\" value=\"1\">");
        ASSERT_TRUE(s_gw->start()) << s_gw->error();
    }

    // Makes (or, when `made`, only names) the fixture's files in `d`.
    static void MakeFixture(const std::string &d, bool made) {
        s_shop = new SigningWorkshop(d);
        ASSERT_TRUE(s_shop->ok()) << s_shop->error();
        // When the fixture is already made, the lambda only names the existing name.key and
        // name.crt. Otherwise it makes a new signer. All three signers share one subject, so only
        // their keys tell them apart.
        auto signer = [&](const std::string &name, const char *type) {
            if (made) return Signer{d + "/" + name + ".key", d + "/" + name + ".crt"};
            return s_shop->makeSigner(name, "/CN=Quorvel Launcher Signing", type);
        };
        s_good = signer("good", "rsa:2048");
        s_other = signer("other", "rsa:2048");
        s_ec = signer("ec", "ec");
        ASSERT_FALSE(s_good.cert.empty() || s_other.cert.empty() || s_ec.cert.empty())
            << s_shop->error();
        // Holds the good certificate converted to DER, used by the "certificate not PEM" row.
        std::string derCert = d + "/good.der";
        std::string unsignedExe = d + "/unsigned";
        std::string textChanged = d + "/text-changed";
        s_oldExe = d + "/old";
        if (!made) {
            ASSERT_EQ(RunTool({"/usr/bin/openssl", "x509", "-in", s_good.cert, "-outform", "DER",
                               "-out", derCert}),
                      0);
            // Two stripped copies: one is packaged without a signature, the other becomes the old
            // launcher that every test installs.
            ASSERT_EQ(RunTool({"/usr/bin/objcopy", "--strip-debug", LauncherBinary(), unsignedExe}),
                      0);
            ASSERT_EQ(RunTool({"/usr/bin/objcopy", "--strip-debug", LauncherBinary(), s_oldExe}),
                      0);
            // Signed, then one byte of .text changed behind the signature.
            ASSERT_EQ(s_shop->sign(unsignedExe, textChanged, s_good), 0) << s_shop->error();
            std::string err;
            // The .text bytes are dumped so they can be found again inside the signed file.
            // objcopy needs an output file, and scratch is that unused copy.
            ASSERT_EQ(RunTool({"/usr/bin/objcopy", "--dump-section", ".text=" + d + "/text.bin",
                               textChanged, d + "/scratch"},
                              &err),
                      0)
                << err;
            std::string text = ReadFile(d + "/text.bin");
            std::string exe = ReadFile(textChanged);
            // The byte flipped is in the middle of .text. For a .text of 1000 bytes found at
            // offset 4096, byte 4596 changes. XOR with 0x20 always changes the byte while the
            // signature section stays the same.
            size_t at = exe.find(text);
            ASSERT_NE(at, std::string::npos);
            exe[at + text.size() / 2] ^= 0x20;
            WriteFile(textChanged, exe);
        }

        const std::vector<std::string> good = {"--key", s_good.key, "--cert", s_good.cert};
        // When the fixture is made, the lambda returns the existing d/pkg-name directory.
        // Otherwise it builds the package. A failed build is an EXPECT, so the rest of the fixture
        // still runs, but the stamp is then not written.
        auto pkg = [&](const std::string &name, std::vector<std::string> args) {
            if (made) return d + "/pkg-" + name;
            std::string out = s_shop->package(name, args);
            EXPECT_FALSE(out.empty()) << s_shop->error();
            return out;
        };
        auto plus = [](std::vector<std::string> a, const std::vector<std::string> &b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        // The deb carries 9.1.4, matching Command's default server version. The rpm carries 9.1.1.
        // The four-part package carries 9.1.4.1.
        s_deb = pkg("deb", plus(good, {"--version", "9.1.4", "--formats", "deb"}));
        s_rpm = pkg("rpm", plus(good, {"--version", "9.1.1", "--formats", "rpm"}));
        s_fourPart = pkg("fourpart", plus(good, {"--version", "9.1.4.1", "--formats", "deb"}));
        const std::vector<std::string> deb = {"--formats", "deb"};
        auto zip = [](const std::string &dir) { return dir + "/QuorvelAppLauncher.deb.zip"; };
        // Each row is a name, the zip to serve and the log line the launcher must write. The
        // "older" row's message assumes the installed version 9.1.0 used by the refusal test.
        s_refused = {
            {"unsigned executable",
             zip(pkg("unsigned", plus(good, plus(deb, {"--no-sign", "--exe", unsignedExe})))),
             "signature section is missing or empty"},
            {"signed over another .text",
             zip(pkg("text", plus(good, plus(deb, {"--no-sign", "--exe", textChanged})))),
             "Signature verification failed"},
            {"older than the installed launcher",
             zip(pkg("older", plus(good, plus(deb, {"--version", "9.0.9"})))),
             "Package version 9.0.9 is older than the installed version 9.1.0"},
            {"statement signed by another key under the right subject",
             zip(pkg("otherkey", plus(deb, {"--key", s_other.key, "--cert", s_other.cert,
                                            "--ship-cert", s_good.cert}))),
             "Signed statement refused: signature does not verify with the installed signer key"},
            {"another signer's certificate shipped",
             zip(pkg("othercert", plus(good, plus(deb, {"--ship-cert", s_other.cert})))),
             "Package signer key differs from the installed signer key"},
            {"elliptic-curve certificate",
             zip(pkg("ec", plus(good, plus(deb, {"--ship-cert", s_ec.cert})))),
             "fetch rsa pub key failed"},
            {"certificate not PEM",
             zip(pkg("der", plus(good, plus(deb, {"--ship-cert", derCert})))), "PEM read failed"},
            {"no executable", zip(pkg("noexe", plus(good, plus(deb, {"--no-exe"})))),
             "Signed statement does not name bin/wexllinux"},
            {"an unsigned module beside a signed executable",
             zip(pkg("unsignedmodule",
                     plus(good, plus(deb, {"--unsigned-module", "wexl_command.so"})))),
             "signature section is missing or empty"},
            {"no signed statement",
             zip(pkg("nostatement", plus(deb, {"--cert", s_good.cert, "--no-sign"}))),
             "No signed statement (wexllinux.statement) in the package"},
        };
        // The first half of the genuine deb zip, for the "Unable to unpack" row.
        s_truncatedZip = d + "/truncated.zip";
        if (!made) {
            std::string whole = ReadFile(s_deb + "/QuorvelAppLauncher.deb.zip");
            WriteFile(s_truncatedZip, whole.substr(0, whole.size() / 2));
            // The executable and the manifest the good packages hold.
            ASSERT_EQ(RunTool({"/usr/bin/dpkg-deb", "-x", s_deb + "/QuorvelAppLauncher.deb",
                               d + "/deb-tree"}),
                      0);
        }
        // This part runs even when the fixture is made, because the statics below come from the
        // extracted files.
        const std::string genuineTree = d + "/deb-tree/opt/wexllinux";
        s_newExe = ReadFile(genuineTree + "/bin/wexllinux");
        ASSERT_FALSE(s_newExe.empty());
        s_manifestTemplate = ReadFile(genuineTree + "/doc/wexllinux.json");
        // USR_PATH is the placeholder that UpgradeAndResume replaces with the JSON-escaped home to
        // get the expected manifest.
        ASSERT_NE(s_manifestTemplate.find("USR_PATH"), std::string::npos);
        MakeForgeries(d, genuineTree, made);
    }

    // The attacks: tampered copies of the genuine packages, each keeping the
    // genuine signed statement, made by the fixtures' forge script.
    static void MakeForgeries(const std::string &d, const std::string &genuineTree, bool made) {
        const std::string forge =
            std::string(SourceDir()) + "/tests/trust/fixtures/forge_package.py";
        const std::string genuineExe = genuineTree + "/bin/wexllinux";
        // The genuine statement must hold a signature line. Every forgery keeps it, so it is the
        // check against the package's contents that has to refuse each one.
        const std::string statement = ReadFile(genuineTree + "/wexllinux.statement");
        ASSERT_NE(statement.find("\nsignature "), std::string::npos);
        s_victim = d + "/victim";
        const std::string forgedTable = d + "/forged-table", forgedPadding = d + "/forged-padding";
        if (!made) {
            std::string err;
            ASSERT_EQ(RunTool({"/usr/bin/python3", forge, "elf-table", genuineExe, "/bin/true",
                               forgedTable},
                              &err),
                      0)
                << err;
            ASSERT_EQ(RunTool({"/usr/bin/python3", forge, "elf-padding", genuineExe, forgedPadding},
                              &err),
                      0)
                << err;
            // Both pass the section signature on their own: it cannot be relied on.
            EXPECT_TRUE(VerifyFileSignature(forgedTable.c_str(), s_good.cert.c_str()));
            EXPECT_TRUE(VerifyFileSignature(forgedPadding.c_str(), s_good.cert.c_str()));
            WriteFile(d + "/version-999", "WEXL version=999.0\n");
            WriteFile(d + "/manifest-sh",
                      "{\"name\": \"wexllinux\", \"description\": \"x\", \"path\": \"/bin/sh\", "
                      "\"type\": \"stdio\", \"allowed_extensions\": [\"evil@example.org\"]}\n");
            WriteFile(d + "/statement-truncated", statement.substr(0, statement.size() / 2));
            // A path climbing out of the tree, in otherwise genuine text.
            std::string malformed = statement;
            size_t at = malformed.find(" bin/wexllinux\n");
            ASSERT_NE(at, std::string::npos);
            malformed.replace(at, 15, " ../../.bashrc\n");
            WriteFile(d + "/statement-malformed", malformed);
            // The victim directory lies outside every test home. The rpm symbolic-link forgery
            // points into it, and the refusal test snapshots it before and after.
            ASSERT_EQ(RunTool({"/bin/mkdir", "-p", s_victim}), 0);
            WriteFile(s_victim + "/target", "victim's file\n");
        }
        // kind chooses which genuine package the forge script starts from. line is the log text
        // the refusal must produce.
        struct Forgery {
            const char *name, *kind;
            std::vector<std::string> changes;
            const char *line;
        } forgeries[] = {
            {"forged ELF with an appended section table",
             "deb",
             {"--replace", "bin/wexllinux=" + forgedTable},
             "bin/wexllinux does not match its signed statement"},
            {"code in the padding, e_entry moved",
             "deb",
             {"--replace", "bin/wexllinux=" + forgedPadding},
             "bin/wexllinux does not match its signed statement"},
            {"module replaced",
             "deb",
             {"--replace", "bin/wexl_command.so=" + LauncherModules()[0]},
             "bin/wexl_command.so does not match its signed statement"},
            {"version text 999.0",
             "deb",
             {"--replace", "bin/version.ini=" + d + "/version-999"},
             "bin/version.ini does not match its signed statement"},
            {"manifest path /bin/sh",
             "deb",
             {"--replace", "doc/wexllinux.json=" + d + "/manifest-sh"},
             "doc/wexllinux.json does not match its signed statement"},
            {"extra file in cert/",
             "deb",
             {"--add", "cert/extra.crt=" + s_other.cert},
             "cert/extra.crt is not named in the signed statement"},
            {"rpm writing through a symbolic link",
             "rpm",
             {"--symlink", "cert=" + s_victim, "--symlink",
              "bin/wexllinux=" + s_victim + "/target"},
             "member is not a regular file (link, device or FIFO): wexllinux/bin/wexllinux"},
            {"hard link",
             "deb",
             {"--hardlink", "bin/extra=bin/wexllinux"},
             "member is not a regular file (link, device or FIFO): opt/wexllinux/bin/extra"},
            {"FIFO as the executable",
             "deb",
             {"--fifo", "bin/wexllinux"},
             "member is not a regular file (link, device or FIFO): opt/wexllinux/bin/wexllinux"},
            {"expansion past the total bound",
             "deb",
             {"--bomb", "4"},
             "package expands past its total bound"},
            {"truncated statement",
             "deb",
             {"--replace", "wexllinux.statement=" + d + "/statement-truncated"},
             "Signed statement malformed"},
            {"malformed statement",
             "deb",
             {"--replace", "wexllinux.statement=" + d + "/statement-malformed"},
             "Signed statement malformed (malformed file line)"},
        };
        // Spaces, slashes, commas and dots in the name become dashes. For example, "version text
        // 999.0" is written to forged-version-text-999-0.zip.
        for (const Forgery &f : forgeries) {
            std::string name = f.name;
            for (char &c : name)
                if (c == ' ' || c == '/' || c == ',' || c == '.') c = '-';
            const std::string out = d + "/forged-" + name + ".zip";
            const bool rpm = std::string(f.kind) == "rpm";
            if (!made) {
                std::vector<std::string> argv = {
                    "/usr/bin/python3",
                    forge,
                    "package",
                    f.kind,
                    rpm ? s_rpm + "/QuorvelAppLauncher.rpm" : s_deb + "/QuorvelAppLauncher.deb",
                    out};
                argv.insert(argv.end(), f.changes.begin(), f.changes.end());
                std::string err;
                EXPECT_EQ(RunTool(argv, &err), 0) << f.name << ": " << err;
            }
            // Rows are appended even when the fixture is made. The rpm flag makes the refusal test
            // run that row under an rpm-only /etc view.
            s_refused.push_back({f.name, out, f.line, rpm});
        }
    }
    static void TearDownTestSuite() {
        delete s_gw;
        s_gw = nullptr;
        delete s_shop;
        s_shop = nullptr;
    }

    // Serves `archive` as the package of both kinds ("" serves none).
    static void Serve(const std::string &archive) {
        // An empty archive deletes both zips, so the download itself fails. Otherwise the same
        // bytes are served under both names, and whichever kind the launcher picks gets this
        // archive.
        if (archive.empty()) {
            unlink((s_gw->docRoot() + "/zarn-cached/wexl/QuorvelAppLauncher.deb.zip").c_str());
            unlink((s_gw->docRoot() + "/zarn-cached/wexl/QuorvelAppLauncher.rpm.zip").c_str());
            return;
        }
        std::string bytes = ReadFile(archive);
        s_gw->writeFile("zarn-cached/wexl/QuorvelAppLauncher.deb.zip", bytes);
        s_gw->writeFile("zarn-cached/wexl/QuorvelAppLauncher.rpm.zip", bytes);
    }

    // The encoded command is the exact text that UpgradeAndResume expects in the saved-command
    // file. ServerVersion is the version the gateway advertises to the launcher.
    static std::string Command(const std::string &serverVersion = "9.1.4") {
        KeyValues command =
            GatewayCommand("Uninstall", "nlk", "/nlk/wexlparams.cgi?app=nlk",
                           s_gw->host() + ":" + std::to_string(s_gw->port()), s_gw->certMd5());
        return EncodeCommand(With(command, "ServerVersion", serverVersion));
    }

    static size_t LaunchRequests() {
        size_t n = 0;
        for (const AccessLogEntry &e : s_gw->accessLogEntries()) n += e.request == kLaunchRequest;
        return n;
    }
    // Waits for the launch page request that a command just carried out
    // sent (nginx logs right after answering).
    static bool WaitForLaunchRequests(size_t count) {
        // Polls up to 100 times, 50 ms apart, which allows about 5 seconds.
        for (int i = 0; i < 100; ++i) {
            if (LaunchRequests() >= count) return true;
            usleep(50000);
        }
        return false;
    }

    // The full upgrade from `archive`, then the resumed command.
    void UpgradeAndResume(const std::string &archive, const std::string &packageVersionLine,
                          const std::string &homeDir = "", bool unsetHome = false,
                          const std::string &installedVersion = "9.1.0",
                          const std::string &serverVersion = "9.1.4") {
        Serve(archive);
        InstalledLauncher installed(s_oldExe, installedVersion, s_good.cert, homeDir);
        installed.unsetHome = unsetHome;
        const std::string command = Command(serverVersion);
        // Taken before the run, so later counts show only requests made by this installation's
        // launchers.
        size_t launches = LaunchRequests();
        LauncherRun first = installed.run(command);
        EXPECT_EQ(first.process.status, 0) << first.log << first.process.err;
        EXPECT_EQ(FramesOf(first), (std::vector<std::string>{kStarted, kFinished})) << first.log;
        EXPECT_TRUE(first.Has("Upgrade succeeded. Exiting")) << first.log;
        EXPECT_TRUE(first.Has("signature successfully verified"));
        EXPECT_TRUE(first.Has("Signed statement verified")) << first.log;

        const std::string bin = installed.binDir();
        // Compared as a bool so that a mismatch does not print both executables.
        EXPECT_TRUE(ReadFile(installed.executable()) == s_newExe);
        struct stat st;
        ASSERT_EQ(stat(installed.executable().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(ReadFile(bin + "/version.ini"), packageVersionLine);
        EXPECT_EQ(ReadFile(bin + "/cert/domain.crt"), ReadFile(s_good.cert));
        // The manifest names the installed launcher, the home written as
        // JSON text.
        std::string escapedHome;
        // Quotes and backslashes get a backslash before them. For example, the home /t/a "q" \x
        // becomes /t/a \"q\" \\x.
        for (char c : installed.home().path()) {
            if (c == '"' || c == '\\') escapedHome += '\\';
            escapedHome += c;
        }
        std::string expectedManifest = s_manifestTemplate;
        // Every USR_PATH is replaced, and 8 is its length.
        for (size_t at; (at = expectedManifest.find("USR_PATH")) != std::string::npos;)
            expectedManifest.replace(at, 8, escapedHome);
        std::string manifest = ReadFile(installed.manifest());
        EXPECT_EQ(manifest, expectedManifest);
        json_error_t error;
        // Parsing the manifest checks that its path names the installed executable, apart from the
        // byte-for-byte comparison above.
        json_t *parsed = json_loads(manifest.c_str(), 0, &error);
        ASSERT_NE(parsed, nullptr) << error.text;
        const char *path = json_string_value(json_object_get(parsed, "path"));
        EXPECT_EQ(std::string(path ? path : ""), installed.executable());
        json_decref(parsed);
        // The Chromium family gets the package's own manifest, naming the
        // same launcher, in each browser's per-user folder.
        for (const char *folder :
             {".config/chromium/NativeMessagingHosts", ".config/google-chrome/NativeMessagingHosts",
              ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
              ".config/microsoft-edge/NativeMessagingHosts",
              ".config/vivaldi/NativeMessagingHosts"}) {
            SCOPED_TRACE(folder);
            json_t *m = json_loads(
                ReadFile(installed.home().path() + "/" + folder + "/wexllinux.json").c_str(), 0,
                &error);
            ASSERT_NE(m, nullptr) << error.text;
            const char *p = json_string_value(json_object_get(m, "path"));
            EXPECT_EQ(std::string(p ? p : ""), installed.executable());
            json_t *origins = json_object_get(m, "allowed_origins");
            EXPECT_EQ(json_array_size(origins), 1u);
            const char *origin = json_string_value(json_array_get(origins, 0));
            EXPECT_EQ(std::string(origin ? origin : "").compare(0, 19, "chrome-extension://"), 0);
            EXPECT_EQ(json_object_get(m, "allowed_extensions"), nullptr);
            json_decref(m);
        }
        // The saved command is private to the user and the log never shows it.
        ASSERT_EQ(stat((bin + "/" + kSavedCommand).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadFile(bin + "/" + kSavedCommand), command);
        EXPECT_EQ(first.log.find(command), std::string::npos);
        EXPECT_EQ(first.log.find("secret0123456789"), std::string::npos);
        // The private directory and the archive in it are gone; the command
        // waits for the new launcher.
        EXPECT_TRUE(DirectoryEmpty(installed.tmp()));
        // The 200 ms wait and the unchanged count show that the first launcher left the command
        // for the new launcher instead of carrying it out itself.
        usleep(200000);
        EXPECT_EQ(LaunchRequests(), launches);

        // The second launcher writes nothing to stdout. It deletes the saved command, verifies the
        // MD5 and finds no upgrade needed, and only then makes the one launch request.
        LauncherRun second = installed.run("WEXLConnectAfterUpgrade");
        EXPECT_EQ(second.process.status, 0) << second.log << second.process.err;
        EXPECT_EQ(second.process.out, "");
        EXPECT_TRUE(second.Has("Connecting after self upgrade")) << second.log;
        EXPECT_TRUE(second.Has("Deleted file " + bin + "/" + kSavedCommand));
        EXPECT_TRUE(second.Has("MD5 verified")) << second.log;
        EXPECT_TRUE(second.Has("Upgrade not needed")) << second.log;
        EXPECT_FALSE(FileExists(bin + "/" + kSavedCommand));
        EXPECT_TRUE(WaitForLaunchRequests(launches + 1));
    }

    struct Refusal {
        std::string name;
        std::string archive;  // the zip served ("" serves none)
        std::string line;
        bool rpm = false;     // served to a launcher on an rpm distribution
        bool noCert = false;  // no signer certificate installed
    };

    static SigningWorkshop *s_shop;
    static Signer s_good, s_other, s_ec;
    static std::string s_deb, s_rpm, s_fourPart, s_newExe, s_oldExe, s_manifestTemplate,
        s_truncatedZip, s_victim;
    static std::vector<Refusal> s_refused;
    static NginxGateway *s_gw;
};

// The shared fixture state, defined once for every test in this program.
SigningWorkshop *UpgradeTest::s_shop = nullptr;
Signer UpgradeTest::s_good, UpgradeTest::s_other, UpgradeTest::s_ec;
std::string UpgradeTest::s_deb, UpgradeTest::s_rpm, UpgradeTest::s_fourPart, UpgradeTest::s_newExe,
    UpgradeTest::s_oldExe, UpgradeTest::s_manifestTemplate, UpgradeTest::s_truncatedZip,
    UpgradeTest::s_victim;
std::vector<UpgradeTest::Refusal> UpgradeTest::s_refused;
NginxGateway *UpgradeTest::s_gw = nullptr;

TEST_F(UpgradeTest, DebPackageEndToEnd) {
    // The launcher picks deb only when /etc/debian_version exists, so this test needs a real
    // Debian system.
    ASSERT_EQ(access("/etc/debian_version", F_OK), 0) << "the test system must be Debian";
    UpgradeAndResume(s_deb + "/QuorvelAppLauncher.deb.zip", "WEXL version=9.1.4\n");
}

// /etc as another distribution shows it, in a mount namespace of this test
// process only (an overlay on /etc, taken away at the end): with or without
// /etc/debian_version and /etc/redhat-release.
class EtcView {
public:
    // unshare gives this process its own mount namespace. Making / recursively private keeps the
    // overlay from spreading back to the host. Files written or deleted under /etc land in the
    // upper directory, so the real /etc stays unchanged.
    EtcView(bool debian, bool redHat) {
        if (unshare(CLONE_NEWNS) != 0) {
            m_why = std::string("unshare: ") + strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            m_why = std::string("private mounts: ") + strerror(errno);
            return;
        }
        m_dir = MakeTempDir("etc");
        std::string upper = m_dir + "/upper", work = m_dir + "/work";
        mkdir(upper.c_str(), 0755);
        mkdir(work.c_str(), 0755);
        std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
            m_why = std::string("overlay on /etc: ") + strerror(errno);
            return;
        }
        m_mounted = true;
        if (!debian) unlink("/etc/debian_version");
        // Writes the marker only when it is missing, so an existing file is left in place.
        if (debian && !FileExists("/etc/debian_version"))
            WriteFile("/etc/debian_version", "12.0\n");
        if (redHat) WriteFile("/etc/redhat-release", "Red Hat Enterprise Linux release 9.4\n");
        if (!redHat) unlink("/etc/redhat-release");
    }
    ~EtcView() {
        // Detaching the overlay shows the real /etc again in this process's namespace before the
        // temporary directories are removed.
        if (m_mounted) umount2("/etc", MNT_DETACH);
        if (!m_dir.empty()) RunTool({"/bin/rm", "-rf", m_dir});
    }
    bool ok() const { return m_mounted; }
    const std::string &why() const { return m_why; }

private:
    bool m_mounted = false;
    std::string m_dir, m_why;
};

TEST_F(UpgradeTest, RpmPackageEndToEnd) {
    EtcView etc(false, true);
    // Without a private mount namespace the rpm view cannot be made, so the test is skipped
    // instead of failed.
    if (!etc.ok()) GTEST_SKIP() << "no private mount namespace here (" << etc.why() << ")";
    ASSERT_NE(access("/etc/debian_version", F_OK), 0);
    ASSERT_EQ(access("/etc/redhat-release", F_OK), 0);
    // The rpm package carries 9.1.1, which the installed version file shows
    // as 9.1.1812.
    UpgradeAndResume(s_rpm + "/QuorvelAppLauncher.rpm.zip", "WEXL version=9.1.1812\n");
}

// Every refused package, each attack among them: what the user would
// notice is only the failure notice. The home (every file hashed, the
// user's own ~/.bashrc included; the log and the saved command aside) and a
// victim directory outside it stay byte for byte as they were, nothing is
// left in TMPDIR, and the old launcher still answers the hello and has
// carried the command out.
TEST_F(UpgradeTest, RefusedPackagesLeaveTheInstalledLauncher) {
    // The fixture's rows, plus three made here: a truncated zip, no installed certificate and
    // nothing served.
    std::vector<Refusal> cases = s_refused;
    cases.push_back({"truncated zip", s_truncatedZip, "Unable to unpack"});
    Refusal noCert{"no installed signer certificate", s_deb + "/QuorvelAppLauncher.deb.zip",
                   "No installed signer certificate"};
    noCert.noCert = true;
    cases.push_back(noCert);
    cases.push_back({"no package on the gateway", "",
                     "HttpDownload failed for /zarn-cached/wexl/QuorvelAppLauncher.deb.zip"});
    // The log and the saved command may change on a refused upgrade, so the home snapshot leaves
    // them out.
    const std::vector<std::string> changing = {"wexl.log",
                                               "wexllinux/bin/" + std::string(kSavedCommand)};
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<EtcView> etc;
        // Here a missing namespace fails only the rpm row, and the loop moves on to the next case.
        if (c.rpm) {
            etc.reset(new EtcView(false, true));
            if (!etc->ok()) {
                ADD_FAILURE() << "no private mount namespace for the rpm row: " << etc->why();
                continue;
            }
        }
        Serve(c.archive);
        InstalledLauncher installed(s_oldExe, "9.1.0", c.noCert ? "" : s_good.cert);
        // Written before the snapshot, so a write through the malformed statement's ../../.bashrc
        // path would show up as a change.
        WriteFile(installed.home().file(".bashrc"), "# the user's own\n");
        std::map<std::string, std::string> home = TreeSnapshot(installed.home().path(), changing);
        std::map<std::string, std::string> victim = TreeSnapshot(s_victim);
        // A victim snapshot that is empty or missing could never show a change, so the directory
        // must be present.
        ASSERT_FALSE(victim.empty());
        size_t launches = LaunchRequests();
        LauncherRun run = installed.run(Command());
        EXPECT_EQ(FramesOf(run), (std::vector<std::string>{kStarted, kFailed})) << run.log;
        EXPECT_TRUE(run.Has(c.line)) << run.log;
        EXPECT_TRUE(run.Has("Upgrade failed. Continuing with old version.")) << run.log;
        EXPECT_EQ(run.process.status, 0) << run.log;
        EXPECT_EQ(TreeChanges(home, TreeSnapshot(installed.home().path(), changing)),
                  std::vector<std::string>{});
        EXPECT_EQ(TreeChanges(victim, TreeSnapshot(s_victim)), std::vector<std::string>{});
        // The installed launcher starts with no manifest, so a refused upgrade must not have
        // written one.
        EXPECT_FALSE(FileExists(installed.manifest()));
        EXPECT_EQ(ListDir(installed.tmp()), std::vector<std::string>{});
        // The old launcher carried the command out and still answers.
        EXPECT_TRUE(WaitForLaunchRequests(launches + 1));
        LauncherRun hello = installed.run("WEBPAGE_HELLO_WEXL");
        EXPECT_EQ(hello.process.status, 0);
        EXPECT_EQ(FramesOf(hello), std::vector<std::string>{kHelloAnswer});
    }
}

// The version that counts is the signed one, compared component by
// component: a four-part version is newer than the three-part one before
// it, and a package of the installed version is taken again.
TEST_F(UpgradeTest, SignedVersionDecides) {
    {
        SCOPED_TRACE("9.1.4 to 9.1.4.1");
        UpgradeAndResume(s_fourPart + "/QuorvelAppLauncher.deb.zip", "WEXL version=9.1.4.1\n", "",
                         false, "9.1.4", "9.1.4.1");
    }
    {
        SCOPED_TRACE("the same version again");
        Serve(s_deb + "/QuorvelAppLauncher.deb.zip");
        InstalledLauncher installed(s_oldExe, "9.1.4", s_good.cert);
        // The server advertises 9.1.5 to start an upgrade, and the served 9.1.4 package, equal to
        // the installed one, is still installed.
        LauncherRun run = installed.run(Command("9.1.5"));
        EXPECT_EQ(FramesOf(run), (std::vector<std::string>{kStarted, kFinished})) << run.log;
        EXPECT_TRUE(ReadFile(installed.executable()) == s_newExe);
        EXPECT_EQ(ReadFile(installed.binDir() + "/version.ini"), "WEXL version=9.1.4\n");
    }
}

// A home whose path needs escaping in JSON, and a home that only the
// password database names.
TEST_F(UpgradeTest, HomeForms) {
    {
        SCOPED_TRACE("quote, backslash and blank in the home");
        // MakeTempDir picks a fresh name and rmdir frees it. The quote, backslash and blank suffix
        // then names a new directory, which the InstalledLauncher inside UpgradeAndResume makes.
        std::string home = MakeTempDir("odd");
        rmdir(home.c_str());
        UpgradeAndResume(s_deb + "/QuorvelAppLauncher.deb.zip", "WEXL version=9.1.4\n",
                         home + " \"q\" \\x");
    }
    {
        SCOPED_TRACE("HOME unset");
        // With HOME unset the launcher must find the home another way, and the upgrade must still
        // succeed.
        UpgradeAndResume(s_deb + "/QuorvelAppLauncher.deb.zip", "WEXL version=9.1.4\n", "", true);
    }
}

// A launcher run from the package layout (bin/ beside cert/) trusts the
// signer certificate one directory up.
TEST_F(UpgradeTest, SignerCertificateOfThePackageLayout) {
    Serve(s_deb + "/QuorvelAppLauncher.deb.zip");
    // No certificate in bin/cert. The good one goes to wexllinux/cert, one level above bin.
    InstalledLauncher installed(s_oldExe, "9.1.0", "");
    std::string parentCert = installed.home().path() + "/wexllinux/cert";
    ASSERT_EQ(RunTool({"/bin/mkdir", "-p", parentCert}), 0);
    WriteFile(parentCert + "/domain.crt", ReadFile(s_good.cert));
    LauncherRun run = installed.run(Command());
    EXPECT_EQ(FramesOf(run), (std::vector<std::string>{kStarted, kFinished})) << run.log;
    EXPECT_TRUE(ReadFile(installed.executable()) == s_newExe);
    // Another key there refuses the package.
    InstalledLauncher other(s_oldExe, "9.1.0", "");
    parentCert = other.home().path() + "/wexllinux/cert";
    ASSERT_EQ(RunTool({"/bin/mkdir", "-p", parentCert}), 0);
    WriteFile(parentCert + "/domain.crt", ReadFile(s_other.cert));
    run = other.run(Command());
    EXPECT_EQ(FramesOf(run), (std::vector<std::string>{kStarted, kFailed})) << run.log;
    EXPECT_TRUE(run.Has("Signed statement refused")) << run.log;
}

// With HOME unset and no entry for the user in the password database there
// is no install tree: the upgrade fails and the old launcher goes on.
TEST_F(UpgradeTest, NoHomeAtAll) {
    Serve(s_deb + "/QuorvelAppLauncher.deb.zip");
    InstalledLauncher installed(s_oldExe, "9.1.0", s_good.cert);
    installed.unsetHome = true;
    installed.passwdFile = installed.tmp() + "/passwd";
    // The only password entry has a uid 4242 above the current one, so the current user has no
    // entry. With HOME unset as well, the launcher finds no home.
    WriteFile(installed.passwdFile, "someone:x:" + std::to_string(getuid() + 4242) + ":" +
                                        std::to_string(getgid()) + ":S:/nonexistent:/bin/sh\n");
    Snapshot before = installed.tree();
    size_t launches = LaunchRequests();
    LauncherRun run = installed.run(Command());
    // No home, so no log file: the lines go to standard error.
    EXPECT_NE(run.process.err.find("Home directory not found"), std::string::npos)
        << run.process.err;
    EXPECT_EQ(FramesOf(run), (std::vector<std::string>{kStarted, kFailed}));
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    // The installed tree, without the saved command, is unchanged, and the old launcher still
    // makes its launch request.
    EXPECT_TRUE(installed.tree() == before);
    EXPECT_TRUE(WaitForLaunchRequests(launches + 1));
    remove(installed.passwdFile.c_str());
}

// The package kind follows the distribution's marker files: Debian's wins
// when both are there; with neither nothing is downloaded.
TEST_F(UpgradeTest, DistributionChoice) {
    {
        EtcView etc(true, true);
        if (!etc.ok()) GTEST_SKIP() << "no private mount namespace here (" << etc.why() << ")";
        s_gw->writeFile("zarn-cached/wexl/QuorvelAppLauncher.deb.zip",
                        ReadFile(s_deb + "/QuorvelAppLauncher.deb.zip"));
        // With both markers present the deb must be chosen. The rpm zip is not a zip, so picking
        // rpm would fail the upgrade.
        s_gw->writeFile("zarn-cached/wexl/QuorvelAppLauncher.rpm.zip", "not a zip");
        InstalledLauncher installed(s_oldExe, "9.1.0", s_good.cert);
        LauncherRun run = installed.run(Command());
        EXPECT_TRUE(run.Has("Installer file to be downloaded: deb file")) << run.log;
        EXPECT_EQ(FramesOf(run), (std::vector<std::string>{kStarted, kFinished})) << run.log;
        EXPECT_TRUE(ReadFile(installed.executable()) == s_newExe);
    }
    {
        EtcView etc(false, false);
        // ASSERT rather than skip: the first block already returned with a skip when no namespace
        // could be made.
        ASSERT_TRUE(etc.ok()) << etc.why();
        ASSERT_NE(access("/etc/debian_version", F_OK), 0);
        ASSERT_NE(access("/etc/redhat-release", F_OK), 0);
        InstalledLauncher installed(s_oldExe, "9.1.0", s_good.cert);
        Snapshot before = installed.tree();
        // Counts every access-log entry, so waiting for exactly one more shows that no package
        // download was requested.
        size_t requests = s_gw->accessLogEntries().size();
        LauncherRun run = installed.run(Command());
        EXPECT_TRUE(run.Has("Unknown type")) << run.log;
        EXPECT_TRUE(run.Has("DownloadInstaller() failed. Error code = 0")) << run.log;
        EXPECT_EQ(FramesOf(run), (std::vector<std::string>{kStarted, kFailed}));
        EXPECT_TRUE(installed.tree() == before);
        EXPECT_TRUE(DirectoryEmpty(installed.tmp()));
        // Only the launch page was requested, by the old launcher.
        auto entries = s_gw->waitForAccessLog(requests + 1);
        ASSERT_EQ(entries.size(), requests + 1);
        EXPECT_EQ(entries.back().request, kLaunchRequest);
    }
}

// Starts the installed launcher on a command and kills it with SIGKILL as
// soon as inotify reports `mask` for a name starting with `prefix` in
// `watchDir`. Answers whether that point was reached before the end.
bool KillAt(const InstalledLauncher &installed, const std::string &command,
            const std::string &watchDir, uint32_t mask, const std::string &prefix) {
    // The watch is set up before the fork, so an event the launcher causes right after starting
    // cannot be missed.
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, watchDir.c_str(), mask) < 0) return false;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::string frame = MessageFrame(command);
    // The whole framed command is written before the launcher starts. Closing the write end lets
    // it read to end of file.
    if (write(p[1], frame.data(), frame.size()) != (ssize_t)frame.size()) return false;
    close(p[1]);
    std::vector<std::string> env = installed.env();
    pid_t pid = fork();
    if (pid == 0) {
        // The child gets the installation's environment. Only DISPLAY is removed, and stdout and
        // stderr go to /dev/null.
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        unsetenv("DISPLAY");
        int devnull = open("/dev/null", O_WRONLY);
        dup2(p[0], 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // 126 and 127 mark a failed chdir or exec. The parent only sees the child end before the
        // point was reached.
        if (chdir(installed.binDir().c_str()) != 0) _exit(126);
        execl(installed.executable().c_str(), installed.executable().c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[0]);
    bool reached = false;
    long deadline = NowMs() + 60000;
    while (!reached && NowMs() < deadline) {
        struct pollfd pfd = {in, POLLIN, 0};
        poll(&pfd, 1, 20);
        alignas(struct inotify_event) char buf[4096];
        // The descriptor is non-blocking, so with no events read returns -1 and the inner loop
        // does nothing.
        ssize_t n = read(in, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const struct inotify_event *e =
                reinterpret_cast<const struct inotify_event *>(buf + at);
            // Events on the watched directory itself have no name (len 0) and are skipped. Names
            // match on the prefix only.
            if (e->len && strncmp(e->name, prefix.c_str(), prefix.size()) == 0) reached = true;
            // Each event takes its header plus len bytes of name, which brings the next event into
            // place.
            at += sizeof *e + e->len;
        }
        if (reached) kill(pid, SIGKILL);
        int status;
        // A launcher that ends before the point is reached stops the wait. pid set to -1 keeps the
        // cleanup from killing an already reaped process.
        if (!reached && waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
    }
    // After the kill or the deadline, the child is killed, if still running, and reaped, so the
    // next point starts clean.
    if (pid > 0) {
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
    close(in);
    return reached;
}

TEST_F(UpgradeTest, InterruptedUpgradeLeavesALauncherThatAnswers) {
    // The points follow the upgrade's steps. Names starting with a dot are files still being
    // written before their rename to the final name.
    Serve(s_deb + "/QuorvelAppLauncher.deb.zip");
    const std::string oldExe = ReadFile(s_oldExe);
    struct Point {
        const char *name;
        const char *dir;  // below the home, or "" for TMPDIR
        uint32_t mask;
        const char *prefix;
    } points[] = {
        {"private directory made", "", IN_CREATE, "wexlupgrade-"},
        {"certificate written", "wexllinux/bin/cert", IN_CREATE, ".domain.crt."},
        {"certificate replaced", "wexllinux/bin/cert", IN_MOVED_TO, "domain.crt"},
        {"manifest written", ".mozilla/native-messaging-hosts", IN_CREATE, ".wexllinux.json."},
        {"version file written", "wexllinux/bin", IN_CREATE, ".version.ini."},
        {"command module being written", "wexllinux/bin", IN_CREATE, ".wexl_command.so."},
        {"command module replaced", "wexllinux/bin", IN_MOVED_TO, "wexl_command.so"},
        {"dialog module replaced", "wexllinux/bin", IN_MOVED_TO, "wexl_dialogs.so"},
        {"executable being written", "wexllinux/bin", IN_CREATE, ".wexllinux."},
        {"executable replaced", "wexllinux/bin", IN_MOVED_TO, "wexllinux"},
        {"version file replaced", "wexllinux/bin", IN_MOVED_TO, "version.ini"},
    };
    for (const Point &pt : points) {
        SCOPED_TRACE(pt.name);
        InstalledLauncher installed(s_oldExe, "9.1.0", s_good.cert);
        // The watched directories exist before the launcher starts.
        RunTool({"/bin/mkdir", "-p", installed.home().path() + "/.mozilla/native-messaging-hosts"});
        // An empty dir means the watch is on the private TMPDIR, where the upgrade makes its
        // wexlupgrade- directory.
        std::string dir = *pt.dir ? installed.home().path() + "/" + pt.dir : installed.tmp();
        EXPECT_TRUE(KillAt(installed, Command(), dir, pt.mask, pt.prefix));
        std::string exe = ReadFile(installed.executable());
        // The executable is either the whole old one or the whole new one, never a mix, at
        // whatever point the kill came.
        EXPECT_TRUE(exe == oldExe || exe == s_newExe);
        LauncherRun hello = installed.run("WEBPAGE_HELLO_WEXL");
        EXPECT_EQ(hello.process.status, 0);
        EXPECT_EQ(FramesOf(hello), std::vector<std::string>{kHelloAnswer});
        // The next command completes the upgrade (unless the killed one had
        // recorded the new version, its last step) and clears what the
        // killed one left.
        bool recorded = ReadFile(installed.binDir() + "/version.ini") == "WEXL version=9.1.4\n";
        EXPECT_TRUE(!recorded || exe == s_newExe);
        LauncherRun again = installed.run(Command());
        if (recorded) {
            // With 9.1.4 recorded and the server also at 9.1.4, no upgrade starts, so no frames
            // come back.
            EXPECT_TRUE(FramesOf(again).empty()) << again.log;
        } else {
            EXPECT_EQ(FramesOf(again), (std::vector<std::string>{kStarted, kFinished}))
                << again.log;
            // The private directory the killed upgrade left went with it.
            EXPECT_EQ(ListDir(installed.tmp()), std::vector<std::string>{});
        }
        for (const std::string &module : LauncherModules()) {
            // Each module must match the genuine tree's copy. s_deb is d/pkg-deb, so cutting at
            // its last slash gives the fixture directory d.
            std::string name = module.substr(module.rfind('/') + 1);
            EXPECT_TRUE(
                ReadFile(installed.binDir() + "/" + name) ==
                ReadFile(s_deb.substr(0, s_deb.rfind('/')) + "/deb-tree/opt/wexllinux/bin/" + name))
                << name;
        }
        EXPECT_TRUE(ReadFile(installed.executable()) == s_newExe);
        EXPECT_EQ(ReadFile(installed.binDir() + "/version.ini"), "WEXL version=9.1.4\n");
        // No entry contains "/.", so no dot-prefixed file left by the killed upgrade survives in
        // the installed tree.
        for (const auto &entry : installed.tree())
            EXPECT_EQ(entry.first.find("/."), std::string::npos) << entry.first;
    }
}

}  // namespace
