// The install tree's home and the installed signer certificate.
#include "trust/install_location.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

bool FindInstallHome(std::string &home) {
    const char *env = getenv("HOME");
    // An empty HOME counts as unset, and the fallback uses the real user id, not the effective
    // one.
    if (env && *env) {
        home = env;
    } else {
        struct passwd *pw = getpwuid(getuid());
        if (!pw || !pw->pw_dir || !*pw->pw_dir) {
            home.clear();
            return false;
        }
        home = pw->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // A relative HOME is refused rather than replaced by the password entry; "/home/u//" becomes
    // "/home/u" and "/" stays.
    if (home.empty() || home[0] != '/') {
        home.clear();
        return false;
    }
    return true;
}

std::string ParentDir(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string InstalledSignerCertificate(const std::string &binDir) {
    // For /home/u/wexllinux/bin, the loop tries bin/cert/domain.crt, then
    // /home/u/wexllinux/cert/domain.crt.
    for (const std::string &base : {binDir, ParentDir(binDir)}) {
        std::string cert = (base == "/" ? "" : base) + "/cert/domain.crt";
        struct stat st;
        if (lstat(cert.c_str(), &st) == 0) return cert;
    }
    return "";
}

std::string RunningLauncherDir() {
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    return ParentDir(self);
}
