// Private test homes served through nss_wrapper.
#include "common/home.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wexltest {

std::string MakeTempDir(const char *tag) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wexl-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

namespace {

// MakeTempDir for the test's own home and passwd files, without which no
// test can run.
std::string RequiredTempDir(const char *tag) {
    std::string dir = MakeTempDir(tag);
    if (dir.empty()) throw std::runtime_error("mkdtemp failed");
    return dir;
}

void RemoveTree(const std::string &dir) {
    if (dir.empty() || dir == "/") return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
        // Best effort: a test's leftovers in the temp dir are harmless.
    }
}

const char *NssWrapperLibrary() {
    static const char *candidates[] = {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
                                       "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
                                       "/usr/lib/libnss_wrapper.so"};
    for (const char *c : candidates)
        if (access(c, R_OK) == 0) return c;
    return "libnss_wrapper.so";
}

}  // namespace

TestHome::TestHome(const std::string &homeDir) : m_ownsHome(homeDir.empty()) {
    m_nssDir = RequiredTempDir("nss");
    m_home = homeDir.empty() ? RequiredTempDir("home") : homeDir;
    uid_t uid = getuid();
    gid_t gid = getgid();
    std::ostringstream pw;
    pw << "wexluser:x:" << uid << ":" << gid << ":Test User:" << m_home << ":/bin/sh\n";
    WriteFile(m_nssDir + "/passwd", pw.str());
    std::ostringstream gr;
    gr << "wexlgroup:x:" << gid << ":\n";
    WriteFile(m_nssDir + "/group", gr.str());
}

TestHome::~TestHome() {
    if (m_ownsHome) RemoveTree(m_home);
    RemoveTree(m_nssDir);
}

namespace {
bool g_childLeakCheck = true;
}  // namespace

void SetChildLeakCheck(bool on) {
    g_childLeakCheck = on;
}

std::vector<std::string> TestHome::env() const {
    std::string preload = std::string("LD_PRELOAD=") + NssWrapperLibrary();
    // A sanitizer build's runtime must otherwise come first in the preload
    // order; nss_wrapper does not interfere with it. The suite's own
    // sanitizer settings (leak detection, its suppressions) reach the
    // child; without any, leaks are not looked for.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asanOptions = asan && *asan ? std::string("ASAN_OPTIONS=") + asan + ":"
                                            : std::string("ASAN_OPTIONS=detect_leaks=0:");
    asanOptions += "verify_asan_link_order=0";
    if (!g_childLeakCheck) asanOptions += ":detect_leaks=0";  // later options win
    return {preload, "NSS_WRAPPER_PASSWD=" + m_nssDir + "/passwd",
            "NSS_WRAPPER_GROUP=" + m_nssDir + "/group", "HOME=" + m_home, asanOptions,
            // nss_wrapper's RTLD_DEEPBIND loads abort a sanitizer runtime.
            "NSS_WRAPPER_DISABLE_DEEPBIND=1"};
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

void ReexecUnderNssWrapper(int argc, char **argv) {
    (void)argc;
    if (getenv("NSS_WRAPPER_PASSWD")) return;
    // The home outlives this process image: exec keeps the pid, and the
    // re-executed program removes it at exit through WEXL_TEST_HOME.
    TestHome *home = new TestHome();
    for (const std::string &e : home->env()) putenv(strdup(e.c_str()));
    std::string keep = "WEXL_TEST_HOME=" + home->path();
    putenv(strdup(keep.c_str()));
    std::string nss = "WEXL_TEST_NSS_DIR=" + home->nssDir();
    putenv(strdup(nss.c_str()));
    execv("/proc/self/exe", argv);
    perror("execv");
    _exit(127);
}

void RemoveReexecHome() {
    for (const char *name : {"WEXL_TEST_HOME", "WEXL_TEST_NSS_DIR"}) {
        const char *dir = getenv(name);
        if (dir && strstr(dir, "/wexl-")) RemoveTree(dir);
    }
}

}  // namespace wexltest
