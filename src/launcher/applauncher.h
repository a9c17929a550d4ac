// The launcher object: carries one command through its stages. It is at the
// same time the gateway web client (QXClient, first base) and the Java VM
// client (JNIClient, second base). AppLauncher holds the platform-independent
// stages; LinuxAppLaucher supplies the Linux bodies.
//
// Contract: the order of the virtual operations is fixed (other code calls
// the stages through these slots): slots 0-19 come from QXClient, 20-49 are
// declared here, 50-65 by LinuxAppLaucher. Stages answer true to go on; the
// entry decides the dialog, the log line and the exit status. The command
// line is not owned and must outlive the object. The object is used by one
// thread at a time (the main thread, then the Java thread).
#ifndef WEXL_LAUNCHER_APPLAUNCHER_H
#define WEXL_LAUNCHER_APPLAUNCHER_H

#include "apps/jni_client.h"
#include "gwclient/qxclient.h"
#include "launcher/cmdline.h"
#include "support/str.h"

class AppLauncher : public QXClient, public JNIClient {
public:
    explicit AppLauncher(CmdLine *cmdLine);
    // Frees every element of appletFiles (QXStr *), then the texts and the
    // list; the bases are destroyed after.
    ~AppLauncher() override;

    // Slot 20: no flow calls it.
    virtual bool ParseCommandLine() = 0;
    // Slot 21: the validator of the command's action; false when the action
    // has none or a check fails (the check logs why).
    virtual bool ValidateParams();
    // Slot 22.
    virtual bool IsHostAllowed() = 0;
    // Slot 23: true when the launch may go on.
    virtual bool IsAppLaunchTokenExpired();
    // Slot 24: true when the gateway presents the certificate whose digest
    // the command carries.
    virtual bool VerifyServerCertificate() = 0;
    // Slot 25: true when the installed launcher is older than the gateway's.
    virtual bool NeedUpgrade();
    // Slot 26: saves the command, downloads and installs the new launcher.
    virtual bool UpgradeImpl(const QXStr &commandText) = 0;
    // Slot 27: runs the command's action.
    virtual bool LaunchApp();
    // Slot 28: Windows-style error box (style word 0x10).
    virtual void ShowErrorBox(int code, unsigned int style) = 0;
    // Slot 29: hook that no flow calls.
    virtual bool ReservedHook29() = 0;
    // Slot 30: length a multiple of 4, base64 characters only.
    virtual bool IsBase64Compliant(const QXStr &commandText);
    // Slots 31-37: launch parameters and parameter blocks.
    virtual bool queryAppLaunchParams(QXStr &block);
    virtual int queryJavaAppLaunchParams(QXHash **table);
    // The three block writers answer false (`out` empty) when memory for
    // the text cannot be had.
    virtual bool FormatHostBlock(QXStr &out);
    virtual bool FormatServerBlock(QXStr &out, bool withCookies);
    virtual void AddBrowserParams(QXHash *table);
    // False when memory for a parameter's text cannot be had.
    virtual bool AddAdditionalZorvatelAppletParams(QXHash *table);
    virtual bool FormatParamTable(QXHash *table, QXStr &out);
    // Slots 38-41: the actions.
    virtual bool StartApp();
    virtual bool StopApp();
    virtual bool UnInstallApp();
    virtual bool SetTivCookieApp();
    // Slot 42: runs the applet on the Java thread (which ends the process).
    virtual bool LaunchQuorvelApplet(QXHash *table) = 0;
    // Slot 43: hook that no flow calls; true.
    virtual bool ReservedHook43();
    // Slot 44.
    virtual bool MoveFile(const QXStr &from, const QXStr &to) = 0;
    // Slot 45: the installed launcher's version.
    virtual bool GetClientVersion(QXStr &out) = 0;
    // Slot 46: the working directory with forward slashes and one trailing
    // slash.
    virtual bool GetWorkingDir(QXStr &out) = 0;
    // Slot 47: checked download; `expected` is a hexadecimal SHA-256 or null.
    // Without a digest, a file below the working directory's "applets/" tree
    // is revalidated: its stored validators make the request conditional, a
    // 304 keeps the file (true), a 200 replaces it and keeps the answer's
    // validators beside it (trust/download_validators.h).
    virtual bool DownloadFile(const QXStr &url, const QXStr &destination, bool &verify,
                              const QXStr *expected) = 0;
    // Slot 48: hook that no flow calls.
    virtual bool ReservedHook48() = 0;
    // Slot 49: launch-token timing hook.
    virtual bool CheckLaunchTokenTime() = 0;

    // Sets bConnectAfterUpgrade from the text (the marker, trimmed and in any
    // letter case). Always true.
    bool ValidateCmdLineHeader(const QXStr &text);
    // Answers the hello: true when `text` was the hello and the answer frame
    // has been written.
    bool HandleExtensionHelloMessage(const char *text);
    // Self-upgrade wrapped in the extension notices (when bFromExtension).
    bool RunUpgrade(const QXStr &commandText);
    // Sends "REPLAY_REQUEST_TO_EXTENSION"; true.
    bool RequestReplay();

    // Plain members of the later stages; bodies come with them.
    bool IsJavaApp();
    const char *FindAppletParam(QXHash *table, const char *name);
    bool DownloadQuorvelJavaLauncher();
    bool DownloadApplets();
    // Requests, at once and ahead of their turn, what the two downloads
    // above will fetch, on the connection that carried the launch page: the
    // gateway answers them back to back, and each download finds its answer
    // arriving instead of waiting a round trip for it. Nothing is written
    // here; where a request cannot go ahead, its download asks in turn.
    void RequestArchivesAhead();
    // Its steps (trust/checked_download.cpp, beside DownloadFile, whose
    // requests they must match byte for byte): the gateway client pointed
    // as for a download (false, logged, when the command lacks a value);
    // then the request DownloadFile(url, destination, verify, expected) will
    // make, if it will make one.
    bool PrepareDownloadsAhead();
    void RequestDownloadAhead(const QXStr &url, const QXStr &destination, bool verify,
                              const QXStr *expected);
    // Both answer false only when memory runs out (the class path is then
    // incomplete); a refused entry is left out and logged.
    bool ConstructAppletsPaths(const QXStr &workingDir);
    bool AppendClassPathEntry(const QXStr &appletsDir, const QXStr &entry);
    bool ConstructAppletSignatureVerificationList();
    // The URL and the file below the applets tree of an archive entry the
    // page names; false when memory does not hold them. The entry and the
    // code base must have passed the download's checks first.
    bool NameAppletArchive(const QXStr &entry, QXStr &url, QXStr &file);

    bool IsConnectAfterUpgrade() const { return bConnectAfterUpgrade; }
    void SetFromExtension(bool value) { bFromExtension = value; }

    // Fields, in their fixed order.
    CmdLine *cmdLine;       // not owned
    QXStr browserProxy;     // "BrowserProxy" applet parameter; nothing sets it
    QXStr proxyServerName;  // HTTP proxy host; nothing sets it
    int proxyServerPort;    // its port
    bool bConnectAfterUpgrade;
    bool bFromExtension;
    QXList appletFiles;    // QXStr * made with new, freed by the destructor
    QXStr classPath;       // Java class-path option
    QXStr launcherDigest;  // expected SHA-256 of the Java launcher archive
};

#endif  // WEXL_LAUNCHER_APPLAUNCHER_H
