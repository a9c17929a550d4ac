// Linux bodies of the launcher object: construction and destruction, the
// working directory, the resumed command after a self-upgrade, the dialogs
// and the hooks that do nothing on this platform.
#include "launcher/linuxapplauncher.h"

#include "launcher/cmddecode.h"
#include "launcher/desktop.h"
#include "launcher/dialogs.h"
#include "launcher/wexlutils.h"
#include "support/log.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <string.h>

namespace {
const char *const kModule = "Wexl::LinuxAppLaucher";
}

// workingDir is zeroed so it is an empty NUL-terminated text until Initialize records the
// directory.
LinuxAppLaucher::LinuxAppLaucher(bool guiEnabled, CmdLine *cmdLine)
    : AppLauncher(cmdLine), bGuiEnabled(guiEnabled), jvmLibHandle(nullptr) {
    memset(workingDir, 0, sizeof workingDir);
}

LinuxAppLaucher::~LinuxAppLaucher() {
    // The VM runs code of the library: it must be gone before the library.
    ReleaseJavaVM();
    // The library is closed only after ReleaseJavaVM. A null handle means no library was loaded.
    if (jvmLibHandle) {
        dlclose(jvmLibHandle);
        jvmLibHandle = nullptr;
    }
}

bool LinuxAppLaucher::onProxyAuthRequired(QXStr *proxyHost, QXStr *proxyPort, QXStr *user,
                                          QXStr *password, int *) {
    if (!proxyHost || !proxyPort || !user || !password) return false;
    QXStr hostPort;
    if (hostPort.format("%s:%s", proxyHost->c_str(), proxyPort->c_str()) < 0) return false;
    // Credentials that were sent (user set) and are asked for again were
    // refused: they are never sent again unchanged.
    bool refused = !user->isEmpty();
    QXLOG(kModule, QXLOG_ERROR, "The proxy %s %s", hostPort.c_str(),
          refused ? "refused the credentials given" : "asks for credentials");
    // Only credentials that came from the keyring, or that were stored there from the dialog, are
    // removed when they are refused. Credentials typed without "Remember" leave the keyring alone.
    if (refused && proxyCredentialsFromKeyring) {
        KeyringClear(hostPort.c_str());
        proxyCredentialsFromKeyring = false;
    }
    // The keyring is consulted at most once per process and only for a first request. Any lookup
    // result other than 1 falls through to the dialog.
    if (!refused && !proxyKeyringAsked) {
        proxyKeyringAsked = true;
        QXStr keptUser, keptPassword;
        if (KeyringLookup(hostPort.c_str(), keptUser, keptPassword) == 1) {
            QXLOG(kModule, QXLOG_INFO, "Using the credentials of %s kept in the keyring for %s",
                  keptUser.c_str(), hostPort.c_str());
            // Both assigns must succeed. The local password copy is wiped before returning in
            // either case.
            bool held = user->assign(keptUser) && password->assign(keptPassword);
            if (keptPassword.data())
                OPENSSL_cleanse(keptPassword.data(), static_cast<size_t>(keptPassword.size()));
            proxyCredentialsFromKeyring = held;
            return held;
        }
    }
    if (!bGuiEnabled) {
        QXLOG(kModule, QXLOG_ERROR, "No dialog may ask for the credentials of the proxy %s",
              hostPort.c_str());
        return false;
    }
    // newUser starts from the current user text; newPassword starts empty.
    QXStr newUser(*user);
    QXStr newPassword;
    bool remember = false;
    int answer = AskProxyCredentials(hostPort.c_str(), refused, newUser, newPassword, &remember);
    // A negative answer means no display and 0 means Cancel. An empty user name is treated like
    // Cancel.
    if (answer < 0) {
        QXLOG(kModule, QXLOG_ERROR, "No display to ask for the credentials of the proxy %s",
              hostPort.c_str());
        return false;
    }
    if (answer == 0 || newUser.isEmpty()) {
        QXLOG(kModule, QXLOG_ERROR, "The credentials for the proxy %s were not given",
              hostPort.c_str());
        return false;
    }
    // The credentials are marked as keyring-given only when the store succeeded, so a later
    // refusal removes them from the keyring.
    if (remember && KeyringStore(hostPort.c_str(), newUser.c_str(), newPassword.c_str())) {
        QXLOG(kModule, QXLOG_INFO, "The credentials of %s for %s are kept in the keyring",
              newUser.c_str(), hostPort.c_str());
        proxyCredentialsFromKeyring = true;
    }
    bool held = user->assign(newUser) && password->assign(newPassword);
    if (newPassword.data())
        OPENSSL_cleanse(newPassword.data(), static_cast<size_t>(newPassword.size()));
    return held;
}

bool LinuxAppLaucher::ParseCommandLine() {
    QXLOG(kModule, QXLOG_DEBUG, "Parsing command line %s", "ParseCommandLine");
    return true;
}

void LinuxAppLaucher::ShowErrorBox(int, unsigned int) {}

bool LinuxAppLaucher::ReservedHook29() {
    return true;
}
bool LinuxAppLaucher::ReservedHook48() {
    return true;
}
void LinuxAppLaucher::ReservedHook51() {}
bool LinuxAppLaucher::ReservedHook55() {
    return true;
}
bool LinuxAppLaucher::ReservedHook56() {
    return true;
}
void LinuxAppLaucher::ReservedHook57() {}
void LinuxAppLaucher::ReservedHook58() {}
int LinuxAppLaucher::ReservedHook65() {
    return 0;
}

bool LinuxAppLaucher::Initialize() {
    return RecordWorkingDir(workingDir, sizeof workingDir);
}

// Backslashes become slashes and a trailing '/' is added when missing. For example, "a\\b" gives
// "a/b/".
bool LinuxAppLaucher::GetWorkingDir(QXStr &out) {
    if (!out.assign(workingDir)) return false;
    char *text = out.data();
    for (int i = 0; text && i < out.length(); ++i)
        if (text[i] == '\\') text[i] = '/';
    return out.charAt(out.length() - 1) == '/' || out.appendChar('/');
}

// Validation works on a copy, so commandText is returned exactly as it was read. The saved command
// is deleted after a successful read.
bool LinuxAppLaucher::ConnectAfterUpgrade(QXStr &commandText) {
    if (!ReadSavedCmdLine(commandText)) {
        QXLOG(kModule, QXLOG_PANIC, "Unable to read parameters from file");
        return false;
    }
    QXStr copy(commandText);
    ValidateCmdLineHeader(copy);
    QXLOG(kModule, QXLOG_DEBUG, "Successfully validated the signature");
    DeleteSavedCmdLine();
    return true;
}

// Without the GUI nothing is shown, and the answer is true.
bool LinuxAppLaucher::ShowMessage(int code, int type, int buttons) {
    if (!bGuiEnabled) return true;
    return ShowMessageDialog(code, type, buttons);
}

// kModule is passed through so the splitter's log lines carry this module's name.
bool LinuxAppLaucher::SplitCommandLine(const char *decoded) {
    return SplitCommandTokensInto(decoded, cmdLine, kModule);
}
