// The system-wide package, made by scripts/package.sh like the self-upgrade
// packages, installed for real with dpkg -i in a mount namespace of this
// test process (overlays on /etc, /opt, /usr/lib and dpkg's database, taken
// away at the end), then checked by the installed launcher's own --check as
// a user without per-user manifests runs it (the signed statement over the
// installed files included), and removed with dpkg -r.
#include <gtest/gtest.h>
#include <jansson.h>

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/frames.h"
#include "common/home.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/signing.h"
#include "common/xvfb.h"
#include "trust/host_manifests.h"

using namespace wexltest;

namespace {

// The launchers here load the Java VM: no leak check at their exit.
const bool kJavaVmInChildren = (wexltest::SetChildLeakCheck(false), true);

const char kJdkHome[] = "/usr/lib/jvm/java-17-openjdk-amd64";
const char kInstalled[] = "/opt/wexllinux/bin/wexllinux";

// Overlays on system directories, seen by this process and its children
// only; what is written there lands in a temporary directory.
class PrivateSystemView {
public:
    explicit PrivateSystemView(const std::vector<std::string> &dirs) {
        if (unshare(CLONE_NEWNS) != 0) {
            m_why = std::string("unshare: ") + strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            m_why = std::string("private mounts: ") + strerror(errno);
            return;
        }
        m_dir = MakeTempDir("sysview");
        for (size_t i = 0; i < dirs.size(); ++i) {
            std::string upper = m_dir + "/u" + std::to_string(i);
            std::string work = m_dir + "/w" + std::to_string(i);
            mkdir(upper.c_str(), 0755);
            mkdir(work.c_str(), 0755);
            mkdir(dirs[i].c_str(), 0755);  // /opt may be missing
            std::string options = "lowerdir=" + dirs[i] + ",upperdir=" + upper + ",workdir=" + work;
            if (mount("overlay", dirs[i].c_str(), "overlay", 0, options.c_str()) != 0) {
                m_why = "overlay on " + dirs[i] + ": " + strerror(errno);
                return;
            }
            m_mounted.push_back(dirs[i]);
        }
        m_ok = true;
    }
    ~PrivateSystemView() {
        for (auto it = m_mounted.rbegin(); it != m_mounted.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        if (!m_dir.empty()) RunTool({"/bin/rm", "-rf", m_dir});
    }
    bool ok() const { return m_ok; }
    const std::string &why() const { return m_why; }

private:
    bool m_ok = false;
    std::string m_dir, m_why;
    std::vector<std::string> m_mounted;
};

std::string ManifestPath(const std::string &file) {
    json_error_t error;
    json_t *m = json_loads(ReadFile(file).c_str(), 0, &error);
    if (!m) return "<not JSON: " + std::string(error.text) + ">";
    const char *p = json_string_value(json_object_get(m, "path"));
    std::string out = p ? p : "<no path>";
    json_decref(m);
    return out;
}

TEST(SystemPackageTest, InstalledForEveryUserAndCheckedByTheLauncher) {
    ASSERT_EQ(access("/etc/debian_version", F_OK), 0) << "the test system must be Debian";
    SigningWorkshop shop;
    ASSERT_TRUE(shop.ok()) << shop.error();
    Signer signer = shop.makeSigner("good", "/CN=Quorvel Launcher Signing");
    ASSERT_FALSE(signer.cert.empty()) << shop.error();
    std::string out = shop.package("system", {"--key", signer.key, "--cert", signer.cert,
                                              "--version", "9.1.4", "--formats", "system"});
    ASSERT_FALSE(out.empty()) << shop.error();
    const std::string deb = out + "/QuorvelAppLauncher-system.deb";
    ASSERT_TRUE(FileExists(deb));

    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    PrivateSystemView view({"/etc", "/opt", "/usr/lib", "/var/lib/dpkg"});
    if (!view.ok()) GTEST_SKIP() << "needs root for a private mount namespace: " << view.why();

    std::string err;
    ASSERT_EQ(RunTool({"/usr/bin/dpkg", "--log=/dev/null", "-i", deb}, &err), 0) << err;

    // Every browser that has a system-wide folder finds a manifest there
    // naming the installed launcher.
    size_t count = 0;
    const BrowserHostFolder *folders = BrowserHostFolders(&count);
    for (size_t i = 0; i < count; ++i) {
        if (!folders[i].systemFolder) continue;
        SCOPED_TRACE(folders[i].browser);
        const std::string file = std::string(folders[i].systemFolder) + "/wexllinux.json";
        EXPECT_EQ(ManifestPath(file), kInstalled);
        json_t *m = json_loads(ReadFile(file).c_str(), 0, nullptr);
        EXPECT_TRUE(json_is_array(json_object_get(m, folders[i].allowKey)));
        json_decref(m);
    }

    // A user who uses Firefox and Chromium and has no manifests of their own.
    TestHome home;
    RunTool({"/bin/mkdir", "-p", home.file(".mozilla"), home.file(".config/chromium")});
    ProcessOptions o;
    o.argv = {kInstalled, "--check"};
    o.env = home.env();
    o.env.push_back(std::string("JAVA_HOME=") + kJdkHome);
    o.env.push_back(xvfb.env());
    o.unsetEnv = {"WAYLAND_DISPLAY"};
    o.workingDir = "/";
    ProcessResult check = RunProcess(o);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    for (const char *line :
         {"ok: Firefox host manifest /usr/lib/mozilla/native-messaging-hosts/wexllinux.json "
          "names this launcher",
          "ok: Chromium host manifest /etc/chromium/native-messaging-hosts/wexllinux.json names "
          "this launcher",
          "ok: installed version 9.1.4 (/opt/wexllinux/bin/version.ini)",
          "ok: signer certificate /opt/wexllinux/cert/domain.crt",
          "ok: installed files in /opt/wexllinux match the signed statement (version 9.1.4)"})
        EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;

    // The system-wide tree carries the same signed statement as the
    // self-upgrade packages: a file changed after the install is named.
    const std::string template_ = "/opt/wexllinux/doc/wexllinux.json";
    const std::string genuine = ReadFile(template_);
    WriteFile(template_, "{\"path\": \"/bin/sh\"}\n");
    ProcessResult tampered = RunProcess(o);
    EXPECT_EQ(tampered.status, 1) << tampered.out;
    EXPECT_NE(tampered.out.find("problem: installed files in /opt/wexllinux do not match the "
                                "signed statement /opt/wexllinux/wexllinux.statement "
                                "(doc/wexllinux.json differs from the signed statement)"),
              std::string::npos)
        << tampered.out;
    WriteFile(template_, genuine);

    // Removing the package takes the launcher and every manifest away.
    ASSERT_EQ(RunTool({"/usr/bin/dpkg", "--log=/dev/null", "-r", "quorvelapplauncher"}, &err), 0)
        << err;
    EXPECT_FALSE(FileExists(kInstalled));
    EXPECT_FALSE(FileExists("/usr/lib/mozilla/native-messaging-hosts/wexllinux.json"));
    EXPECT_FALSE(FileExists("/etc/chromium/native-messaging-hosts/wexllinux.json"));
}

}  // namespace
