// The installation self-check: each browser's host manifest, the installed
// version file and signer certificate, the Java runtime, the log file and
// the display, one line each with the problem's fix.
#include "launcher/install_check.h"

#include "apps/java_runtime.h"
#include "support/fdio.h"
#include "trust/elf_signature.h"
#include "trust/host_manifests.h"
#include "trust/install_files.h"
#include "trust/install_location.h"
#include "trust/signed_statement.h"
#include "trust/version.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// A host manifest is a few hundred bytes; anything far larger is not one.
const size_t kMaxManifestBytes = 64 * 1024;

// These are deleters for unique_ptr, so each early return in CheckManifest and CheckJava frees the
// parsed JSON tree or closes the VM library handle.
struct JsonFree {
    void operator()(json_t *j) const { json_decref(j); }
};
struct DlClose {
    void operator()(void *h) const { dlclose(h); }
};

// Collects the check lines written to `out`. Any Problem call makes failed() true for the rest of
// the run, and a later Ok line never resets it.
class Report {
public:
    explicit Report(FILE *out) : m_out(out) {}
    void Ok(const std::string &what) { fprintf(m_out, "ok: %s\n", what.c_str()); }
    void Problem(const std::string &what, const std::string &fix) {
        fprintf(m_out, "problem: %s; fix: %s\n", what.c_str(), fix.c_str());
        m_failed = true;
    }
    bool failed() const { return m_failed; }

private:
    FILE *m_out;
    bool m_failed = false;
};

// readlink does not add a terminator, so one byte of the buffer is kept free for the NUL. An error
// or an empty result answers "", which RunInstallCheck reports as a problem.
std::string SelfPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    return self;
}

// stat follows symbolic links, so a link to a directory counts as one. Any stat failure answers
// false.
bool IsDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char kReinstall[] = "install the launcher again from the gateway's portal";

// One browser's manifest. A browser whose folder does not exist is not used
// here and needs none. `foundValid` is set when the manifest names this
// launcher.
void CheckManifest(Report &report, const BrowserHostFolder &b, const std::string &home,
                   const struct stat &self, bool *foundValid) {
    // The per-user path comes first. It stays in `path` when neither manifest exists, so the
    // messages then name the per-user place.
    std::string path = home + "/" + b.userFolder + "/" + kHostManifestFile;
    struct stat st;
    // The browser reads the per-user manifest first, then the system one.
    if (lstat(path.c_str(), &st) != 0 && b.systemFolder) {
        // This is only reached when the per-user manifest is missing and the browser has a system
        // folder. The system path replaces the per-user one only when it exists.
        const std::string system = std::string(b.systemFolder) + "/" + kHostManifestFile;
        if (lstat(system.c_str(), &st) == 0) path = system;
    }
    const std::string what = std::string(b.browser) + " host manifest " + path;
    // lstat is used, so a symbolic link counts as present here even when its target is missing.
    if (lstat(path.c_str(), &st) != 0) {
        // A missing manifest is a problem only when the browser's profile folder exists in home.
        // Otherwise the browser is taken as unused and reported ok.
        if (IsDirectory(home + "/" + b.profileFolder))
            report.Problem(what + " not found, although " + b.browser + " is used here",
                           kReinstall);
        else
            report.Ok(std::string(b.browser) + " not used here (no " + home + "/" +
                      b.profileFolder + ")");
        return;
    }
    std::string text;
    // The message shows whatever errno the failed read left, and it also names the file-type and
    // size limits, because the reason is not told apart.
    if (!ReadSmallFile(path, kMaxManifestBytes, text)) {
        report.Problem(what + " cannot be read (" + strerror(errno) +
                           ", or not a regular file of at most 64 KiB)",
                       kReinstall);
        return;
    }
    json_error_t error;
    // json_loadb parses exactly text.size() bytes, so the text needs no terminator. On failure,
    // error.text holds the parser's reason.
    std::unique_ptr<json_t, JsonFree> root(json_loadb(text.data(), text.size(), 0, &error));
    if (!root || !json_is_object(root.get())) {
        // A non-null root here means valid JSON of another kind, such as an array, so `error` is
        // read only when parsing failed.
        report.Problem(what + " is not a JSON object (" +
                           (root ? std::string("another JSON value") : std::string(error.text)) +
                           ")",
                       kReinstall);
        return;
    }
    // Both fields must be strings with these exact values. json_is_string is false for a missing
    // field, so strcmp never receives a null pointer.
    json_t *name = json_object_get(root.get(), "name");
    json_t *type = json_object_get(root.get(), "type");
    if (!json_is_string(name) || strcmp(json_string_value(name), kHostName) != 0 ||
        !json_is_string(type) || strcmp(json_string_value(type), "stdio") != 0) {
        report.Problem(what + " does not describe the host \"" + kHostName + "\" of type \"stdio\"",
                       kReinstall);
        return;
    }
    // The key differs per browser. The list must be non-empty and hold only strings; the values
    // themselves are not compared with any extension id.
    json_t *allowed = json_object_get(root.get(), b.allowKey);
    bool allowOk = json_is_array(allowed) && json_array_size(allowed) > 0;
    // The loop stops at the first entry that is not a string.
    for (size_t i = 0; allowOk && i < json_array_size(allowed); ++i)
        allowOk = json_is_string(json_array_get(allowed, i));
    if (!allowOk) {
        report.Problem(what + " has no \"" + b.allowKey + "\" list naming the extension",
                       kReinstall);
        return;
    }
    json_t *exe = json_object_get(root.get(), "path");
    // A missing or non-string "path" becomes "", which then fails the absolute-path test just as a
    // relative path does.
    const char *exePath = json_is_string(exe) ? json_string_value(exe) : "";
    if (exePath[0] != '/') {
        report.Problem(what + " does not name the launcher by an absolute \"path\"", kReinstall);
        return;
    }
    struct stat target;
    // stat follows links, so a manifest that names a symbolic link to this launcher still passes
    // the identity test below.
    if (stat(exePath, &target) != 0) {
        report.Problem(what + " names " + exePath + ", which does not exist", kReinstall);
        return;
    }
    if (!S_ISREG(target.st_mode) || access(exePath, X_OK) != 0) {
        report.Problem(what + " names " + exePath + ", which is not an executable file",
                       kReinstall);
        return;
    }
    // Identity is decided by device and inode, not by the path text. A path through ".." or a hard
    // link to this executable matches; a copy of the file elsewhere does not.
    if (target.st_dev != self.st_dev || target.st_ino != self.st_ino) {
        report.Problem(
            what + " names " + exePath + ", which is not this launcher",
            "run the launcher that the manifest names with --check, or " + std::string(kReinstall));
        return;
    }
    // Only this outcome sets foundValid, and nothing clears it, so one valid browser is enough for
    // RunInstallCheck's summary.
    report.Ok(what + " names this launcher");
    *foundValid = true;
}

void CheckVersionFile(Report &report, const std::string &binDir) {
    const std::string path = binDir + "/version.ini";
    QXStr version;
    // The messages tell the results apart: 0 means the version was read, 1 means a missing,
    // unreadable or empty file, and any other value means content of the wrong form.
    switch (ReadVersionFile(path.c_str(), version)) {
        case 0:
            report.Ok("installed version " + std::string(version.c_str()) + " (" + path + ")");
            return;
        case 1:
            report.Problem("version file " + path + " missing, unreadable or empty", kReinstall);
            return;
        default:
            report.Problem("version file " + path + " does not hold \"WEXL version=<version>\"",
                           kReinstall);
            return;
    }
}

// The signer certificate the self-upgrade trusts (the same lookup).
void CheckInstalledCertificate(Report &report, const std::string &binDir) {
    // Answers empty when neither binDir nor its parent holds the certificate, as the message
    // states.
    const std::string path = InstalledSignerCertificate(binDir);
    if (path.empty()) {
        report.Problem(
            "no signer certificate cert/domain.crt in " + binDir + " or " + ParentDir(binDir),
            std::string(kReinstall) + "; upgrades are refused without it");
        return;
    }
    std::string subject;
    // When IsRegularFile fails, subject stays empty. The wording of the message depends on whether
    // CheckSignerCertificate filled subject: an empty subject reads as an unreadable certificate,
    // a non-empty one as another signer.
    if (!IsRegularFile(path.c_str(), true) || !CheckSignerCertificate(path.c_str(), &subject)) {
        report.Problem("signer certificate " + path +
                           (subject.empty() ? " is not a readable PEM certificate"
                                            : " names another signer (" + subject + ")"),
                       std::string(kReinstall) + "; upgrades are refused without it");
        return;
    }
    report.Ok("signer certificate " + path + " (" + subject + ")");
}

// The package layout (the system-wide install) keeps its signed statement
// beside bin/: every file it names must still be the signed one. The
// per-user tree has none (its installer checked the files before writing).
void CheckSignedFiles(Report &report, const std::string &binDir) {
    // The signed statement is looked for in the parent of bin/. When it is absent, this check
    // writes no line at all.
    const std::string root = ParentDir(binDir);
    const std::string statement = root + "/" + kStatementFileName;
    struct stat st;
    if (lstat(statement.c_str(), &st) != 0) return;
    std::string pem, version, why;
    const std::string cert = InstalledSignerCertificate(binDir);
    // All three failures share one message. When `why` is empty, as when no certificate path was
    // found, the message shows "no signer certificate".
    if (cert.empty() || !ReadRegularFile(cert, kMaxStatementBytes, pem) ||
        !VerifyInstalledTree(root, pem, version, why)) {
        report.Problem("installed files in " + root + " do not match the signed statement " +
                           statement + " (" + (why.empty() ? "no signer certificate" : why) + ")",
                       kReinstall);
        return;
    }
    report.Ok("installed files in " + root + " match the signed statement (version " + version +
              ")");
}

// `where` only names the source of the runtime in messages; getJVMPath does the lookup itself.
void CheckJava(Report &report) {
    const char *javaHome = getenv("JAVA_HOME");
    const std::string where = javaHome ? "JAVA_HOME=" + std::string(javaHome)
                                       : std::string("the runtime of /usr/bin/java");
    QXStr library;
    if (!getJVMPath(library)) {
        report.Problem("no Java VM library (libjvm.so) in " + where,
                       javaHome
                           ? "point JAVA_HOME at a Java runtime, or unset it to use "
                             "/usr/bin/java"
                           : "install a Java runtime (Debian: apt-get install openjdk-17-jre)");
        return;
    }
    // Really loading the library catches a library built for another architecture or one that
    // cannot be loaded. DlClose closes the handle on every return.
    std::unique_ptr<void, DlClose> handle(dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL));
    if (!handle) {
        // dlerror is read right after the failed dlopen, so it describes that failure.
        const char *why = dlerror();
        report.Problem("Java VM library " + std::string(library.c_str()) + " of " + where +
                           " cannot be loaded (" + (why ? why : "unknown error") + ")",
                       "install a complete Java runtime of this machine's architecture");
        return;
    }
    // The library must export JNI_CreateJavaVM, the standard JNI function that creates a VM.
    if (!dlsym(handle.get(), "JNI_CreateJavaVM")) {
        report.Problem(
            "Java VM library " + std::string(library.c_str()) + " has no JNI_CreateJavaVM",
            "install a complete Java runtime of this machine's architecture");
        return;
    }
    report.Ok("Java VM library " + std::string(library.c_str()) + " (" + where + ")");
}

// The log is wexl.log in the password database's home; it is appended to,
// or made in that home. Nothing is written or made here.
void CheckLogFile(Report &report) {
    // The home comes from the password database, not from HOME, so a changed HOME does not move
    // the log that is checked.
    struct passwd *pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir) {
        report.Problem("no password database entry for user id " + std::to_string(getuid()),
                       "run as a user with a home directory");
        return;
    }
    const std::string dir = pw->pw_dir;
    const std::string path = dir + "/wexl.log";
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        // The file is opened for appending without O_CREAT or O_TRUNC, so it is never made or
        // shortened. O_NONBLOCK keeps a FIFO at this path from blocking the open.
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 || !S_ISREG(st.st_mode)) {
            // An existing file that is not regular but could be opened is reported with EISDIR's
            // text, and its descriptor is closed first.
            int err = fd < 0 ? errno : EISDIR;
            if (fd >= 0) close(fd);
            report.Problem("log file " + path + " cannot be written (" + strerror(err) + ")",
                           "remove it or give it back to this user (chown, chmod u+w)");
            return;
        }
        close(fd);
        report.Ok("log file " + path + " writable");
        return;
    }
    // No file exists yet, so the home must be a directory this user can write into and search,
    // which creating the file would need.
    if (!IsDirectory(dir) || access(dir.c_str(), W_OK | X_OK) != 0) {
        report.Problem(
            "log file " + path + " cannot be made (home " + dir + " missing or not writable)",
            "make the home directory exist and belong to this user");
        return;
    }
    report.Ok("log file " + path + " can be made");
}

// A connect probe: true only when something accepts on the Unix socket path. Nothing is sent, and
// the socket is closed at once.
bool CanConnect(const std::string &socketPath) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // An empty path, or one that would not fit in sun_path together with its terminating NUL,
    // answers false without creating a socket.
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0;
    close(fd);
    return connected;
}

// The display number of a local X display text (":1", ":1.0", "unix:1");
// -1 for a remote one or one that does not parse.
long LocalXDisplayNumber(const std::string &display) {
    // The last colon is used, so the host part may itself hold colons. "unix:1" and ":1" are
    // local; "host:1" answers -1.
    size_t colon = display.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix") return -1;
    const char *digits = display.c_str() + colon + 1;
    // A digit must follow the colon, so ":", ":x" and ":-1" answer -1 before strtol runs.
    if (*digits < '0' || *digits > '9') return -1;
    char *end = nullptr;
    long n = strtol(digits, &end, 10);
    // Tracing ":1.0": strtol reads 1 and stops at '.', so the answer is 1. For ":12x" it stops at
    // 'x', and the answer is -1.
    if (n < 0 || n > 65535 || (*end != '\0' && *end != '.')) return -1;
    return n;
}

// DISPLAY is tried before WAYLAND_DISPLAY, and an empty value counts as unset. A local X display
// or a Wayland socket is probed by connecting; a remote X display is reported ok without a probe.
void CheckDisplay(Report &report) {
    const char *fix = "start the browser from a desktop session (DISPLAY or WAYLAND_DISPLAY set)";
    const char *display = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if (display && *display) {
        long n = LocalXDisplayNumber(display);
        if (n < 0) {
            // A value that looks local but does not parse is a problem. Any other value is taken
            // as a remote display.
            if (display[0] == ':' || strncmp(display, "unix:", 5) == 0)
                report.Problem(std::string("DISPLAY=") + display + " does not name a display", fix);
            else
                report.Ok(std::string("display ") + display + " (remote, not probed)");
            return;
        }
        // For example, ":1.0" probes /tmp/.X11-unix/X1.
        const std::string socketPath = "/tmp/.X11-unix/X" + std::to_string(n);
        if (CanConnect(socketPath))
            report.Ok(std::string("display ") + display + " for dialogs");
        else
            report.Problem(std::string("display ") + display + " does not answer (" + socketPath +
                               "); dialogs would go to the log only",
                           fix);
        return;
    }
    if (wayland && *wayland) {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        // An absolute WAYLAND_DISPLAY is used as it is. Otherwise it is taken relative to
        // XDG_RUNTIME_DIR, and when that is unset the probe path starts at "/".
        std::string socketPath = wayland[0] == '/'
                                     ? std::string(wayland)
                                     : std::string(runtime ? runtime : "") + "/" + wayland;
        if (CanConnect(socketPath))
            report.Ok(std::string("Wayland display ") + wayland + " for dialogs");
        else
            report.Problem(std::string("Wayland display ") + wayland + " does not answer (" +
                               socketPath + "); dialogs would go to the log only",
                           fix);
        return;
    }
    report.Problem(
        "no display (DISPLAY and WAYLAND_DISPLAY unset): dialogs would go to the "
        "log only",
        fix);
}

}  // namespace

// Every check runs and writes its line even after earlier problems, so one run shows all of them.
// Only a missing path of the executable itself stops the run early.
int RunInstallCheck(FILE *out) {
    Report report(out);
    const std::string self = SelfPath();
    struct stat selfStat;
    // Without the executable's own stat no manifest can be judged, so nothing else is checked. The
    // output is flushed because main returns this status at once.
    if (self.empty() || stat(self.c_str(), &selfStat) != 0) {
        report.Problem("cannot tell where this launcher is (/proc/self/exe)",
                       "run it on a system with /proc mounted");
        fflush(out);
        return 1;
    }
    const std::string binDir = ParentDir(self);
    std::string home;
    // A failure is reported but does not stop the run. The manifest loop and its summary below run
    // only when home is non-empty.
    if (!FindInstallHome(home))
        report.Problem(
            "no usable home: HOME must be an absolute path (or unset, to use the "
            "password database's)",
            "set HOME to the absolute path of your home directory");

    size_t count = 0;
    // BrowserHostFolders sets count; the loop reads exactly that many entries.
    const BrowserHostFolder *folders = BrowserHostFolders(&count);
    bool anyValid = false;
    for (size_t i = 0; i < count && !home.empty(); ++i)
        CheckManifest(report, folders[i], home, selfStat, &anyValid);
    // This summary line is added to the per-browser lines. Even when every browser is merely
    // unused, having no manifest that names this launcher is a problem.
    if (!anyValid && !home.empty())
        report.Problem("no browser has a host manifest naming this launcher (home " + home + ")",
                       kReinstall);
    // These checks do not need home, so they run even when it is unknown.
    CheckVersionFile(report, binDir);
    CheckInstalledCertificate(report, binDir);
    CheckSignedFiles(report, binDir);
    CheckJava(report);
    CheckLogFile(report);
    CheckDisplay(report);
    fflush(out);
    return report.failed() ? 1 : 0;
}

// C linkage and default visibility let main find this function by the name
// WEXL_INSTALL_CHECK_SYMBOL in the loaded module.
extern "C" __attribute__((visibility("default"))) int WexlRunInstallCheck(FILE *out) {
    return RunInstallCheck(out);
}
