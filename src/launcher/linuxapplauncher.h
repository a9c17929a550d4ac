// The Linux launcher object: the working directory, the dialogs, the
// installer, the Java VM library, and many Windows-only hooks that do
// nothing here. The only concrete launcher class.
//
// Contract: created by the command stages (command_module.h) once the
// received text is known not to be the hello, with bGuiEnabled and the
// cycle's command line (not owned); never destroyed by them (only the Java
// thread destroys it, just before it ends the process). The constructor has
// no failure result and does not touch GTK: dialogs initialise it on first
// use. Slots 50-65 follow AppLauncher's in the order declared here.
#ifndef WEXL_LAUNCHER_LINUXAPPLAUNCHER_H
#define WEXL_LAUNCHER_LINUXAPPLAUNCHER_H

#include "launcher/applauncher.h"

class LinuxAppLaucher : public AppLauncher {
public:
    LinuxAppLaucher(bool guiEnabled, CmdLine *cmdLine);
    // Destroys the Java VM (if any) before it closes the VM library, then
    // releases the installer path; the bases follow.
    ~LinuxAppLaucher() override;

    // Overrides of QXClient (slots 9 and 16).
    bool CheckServerCertChain(const CertChainEntry *entries, int count, int *reasonOut) override;
    // The proxy wants (other) credentials. Refused ones are never sent again
    // unchanged. First the keyring (once per process); otherwise, with a
    // display, the credentials dialog (saying when the last ones were
    // refused), whose "Remember" keeps them in the keyring. True with the
    // new user and password in the texts; false (logged) on Cancel, without
    // a display or GUI, so the attempt ends with QXCLIENT_E_PROXY_AUTH.
    // Out-value untouched.
    bool onProxyAuthRequired(QXStr *proxyHost, QXStr *proxyPort, QXStr *user, QXStr *password,
                             int *out) override;

    // Overrides of AppLauncher (slots 20-49).
    bool ParseCommandLine() override;
    bool IsHostAllowed() override;
    bool VerifyServerCertificate() override;
    bool UpgradeImpl(const QXStr &commandText) override;
    void ShowErrorBox(int code, unsigned int style) override;  // shows nothing
    bool ReservedHook29() override;
    bool LaunchQuorvelApplet(QXHash *table) override;
    bool MoveFile(const QXStr &from, const QXStr &to) override;
    bool GetClientVersion(QXStr &out) override;
    bool GetWorkingDir(QXStr &out) override;
    bool DownloadFile(const QXStr &url, const QXStr &destination, bool &verify,
                      const QXStr *expected) override;
    bool ReservedHook48() override;
    bool CheckLaunchTokenTime() override;

    // Slot 50: records the process's working directory; false when
    // /proc/self/cwd cannot be read.
    virtual bool Initialize();
    // Slot 51: hook that no flow calls.
    virtual void ReservedHook51();
    // Slot 52: replaces the command text by the saved command and recomputes
    // bConnectAfterUpgrade from it; false (text unchanged) when the saved
    // command cannot be read.
    virtual bool ConnectAfterUpgrade(QXStr &commandText);
    // Slot 53.
    virtual void DeleteSavedCmdLine();
    // Slot 54: shows the dialog of `code` when bGuiEnabled; always true.
    virtual bool ShowMessage(int code, int type, int buttons);
    // Slots 55-58: hooks that no flow calls.
    virtual bool ReservedHook55();
    virtual bool ReservedHook56();
    virtual void ReservedHook57();
    virtual void ReservedHook58();
    // Slots 59-63: the self-upgrade's files and downloads.
    virtual bool SaveCmdLine(const QXStr &commandText);
    virtual bool ReadSavedCmdLine(QXStr &commandText);
    virtual bool DownloadInstaller();
    virtual bool HttpDownload(const QXStr &url, const QXStr &file);
    virtual bool LaunchInstaller();
    // Slot 64 (JNIClient's pure operation).
    int LoadJVMCreateFunc() override;
    // Slot 65: hook that no flow calls.
    virtual int ReservedHook65();
    // The VM ended the process on its own (JNIClient's hook, defined with the
    // Java thread): a VM that could not start is a failed launch (message
    // 710), an applet's System.exit is logged; the process ends with 0.
    void JavaVMEnded(bool aborted, int status, bool whileCreating) override;

    // Splits the decoded command into the command line. Always true.
    bool SplitCommandLine(const char *decoded);

    // Fields, in their fixed order.
    char workingDir[4096];  // NUL-terminated; empty until Initialize
    QXStr installerPath;
    bool bGuiEnabled;
    void *jvmLibHandle;  // dlopen handle of the Java VM library, or null
    // Proxy credentials of this process: the keyring is asked once; the
    // credentials it gave are forgotten there when the proxy refuses them.
    bool proxyKeyringAsked = false;
    bool proxyCredentialsFromKeyring = false;
};

#endif  // WEXL_LAUNCHER_LINUXAPPLAUNCHER_H
