// Linux bodies of the launcher object: construction and destruction, the
// working directory, the resumed command after a self-upgrade, the dialogs
// and the hooks that do nothing on this platform.
#include "launcher/linuxapplauncher.h"

#include "launcher/cmddecode.h"
#include "launcher/dialogs.h"
#include "launcher/wexlutils.h"
#include "support/log.h"

#include <dlfcn.h>
#include <string.h>

namespace {
const char *const kModule = "Wexl::LinuxAppLaucher";
}

LinuxAppLaucher::LinuxAppLaucher(bool guiEnabled, CmdLine *cmdLine)
    : AppLauncher(cmdLine), bGuiEnabled(guiEnabled), jvmLibHandle(nullptr) {
    memset(workingDir, 0, sizeof workingDir);
}

LinuxAppLaucher::~LinuxAppLaucher() {
    // The VM runs code of the library: it must be gone before the library.
    ReleaseJavaVM();
    if (jvmLibHandle) {
        dlclose(jvmLibHandle);
        jvmLibHandle = nullptr;
    }
}

bool LinuxAppLaucher::onProxyAuthRequired(QXStr *, QXStr *, QXStr *, QXStr *, int *) {
    return true;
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

bool LinuxAppLaucher::GetWorkingDir(QXStr &out) {
    if (!out.assign(workingDir)) return false;
    char *text = out.data();
    for (int i = 0; text && i < out.length(); ++i)
        if (text[i] == '\\') text[i] = '/';
    return out.charAt(out.length() - 1) == '/' || out.appendChar('/');
}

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

bool LinuxAppLaucher::ShowMessage(int code, int type, int buttons) {
    if (!bGuiEnabled) return true;
    return ShowMessageDialog(code, type, buttons);
}

bool LinuxAppLaucher::SplitCommandLine(const char *decoded) {
    return SplitCommandTokensInto(decoded, cmdLine, kModule);
}
