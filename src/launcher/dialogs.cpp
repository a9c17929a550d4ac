// Message texts and the dialog that shows them. The dialog is drawn by the
// GTK module, loaded on the first dialog; GTK is initialised and used on one
// thread only, the dialog thread, started by the first dialog. Any thread
// (the main thread, the Java thread) hands its dialog to it and waits until
// the dialog has been closed.
#include "launcher/dialogs.h"

#include "launcher/dialog_module.h"
#include "launcher/module_loader.h"
#include "support/log.h"

#include <pthread.h>
#include <stdio.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

const char *const kModule = "Wexl::LinuxAppLaucher";

void LogDialogLine(int level, const char *text) {
    QXLOG(kModule, level, "%s", text);
}

// The GTK half, loaded on the first dialog; null when it cannot be loaded
// (the loader has logged why). The attempt is made once.
WexlShowDialogFn DialogModule() {
    static WexlShowDialogFn show = reinterpret_cast<WexlShowDialogFn>(
        LoadModuleSymbol(WEXL_DIALOG_MODULE_FILE, WEXL_DIALOG_MODULE_SYMBOL, kModule));
    return show;
}

}  // namespace

QXStr GetMessageText(int code) {
    const char *text;
    switch (code) {
        case kMsgServerNotAllowed:
            text =
                "Server is not allowed. \nThe server that you are trying to connect to has not "
                "been authorized by your system administrator. Contact them for more information";
            break;
        case kMsgSessionExpired:
            text =
                "Your session with Quorvel gateway has expired.\nPlease go back to your browser "
                "and redo the last activity to establish a valid session.";
            break;
        case kMsgContactFailed:
            text = "Failed to contact server.\nPlease check your network connection and try again";
            break;
        case kMsgInternalError:
            text =
                "Detected an internal error.\nPlease retry. If the issue persists, contact your "
                "administrator";
            break;
        case kMsgIncorrectData:
            text =
                "Detected incorrect data from server. \n Please retry. If the issue persists, "
                "contact your administrator";
            break;
        case kMsgCancelled:
            text =
                "Operation cancelled.\nYou have chosen not to continue, so the Quorvel "
                "Application Launcher will exit without completing the requested operation. If "
                "you wish to restart the operation, please go back to your web browser and try "
                "again.";
            break;
        case kMsgSelfSigned:
            text = "Server has configured a self signed certificate.\nDo you want to connect?.";
            break;
        case kMsgAppletLaunchFailed:
            text = "Quorvel Application Launcher failed to launch Java applets.";
            break;
        case kMsgJavaLoadFailed:
            text =
                "Quorvel Application Launcher failed to load Java. Please install correct JRE "
                "version.";
            break;
        default:
            text = "Information string not defined";
            break;
    }
    return QXStr(text);
}

namespace {

void LogWithoutDisplay(int code) {
    // One log line: the text's line breaks become blanks.
    QXStr flat = GetMessageText(code);
    char *text = flat.data();
    for (int i = 0; text && i < flat.length(); ++i)
        if (text[i] == '\n') text[i] = ' ';
    QXLOG(kModule, QXLOG_ERROR, "No display to show message %d: %s", code, flat.c_str());
}

// Runs on the dialog thread only.
void ShowOnGtkThread(int code, int buttons) {
    QXStr text = GetMessageText(code);
    WexlShowDialogFn show = DialogModule();
    // Without a display, or without the module that draws the dialog, the
    // user's message still reaches the log.
    if (!show || !show(text.c_str(), buttons == kButtonsOk, LogDialogLine)) LogWithoutDisplay(code);
}

// The dialog thread and the one dialog handed to it at a time. Never
// destroyed: the process may end (exit) while the thread waits for work.
struct GtkThread {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool startFailed = false;
    bool busy = false;          // a dialog has been handed over and is not closed yet
    bool pending = false;       // ... and the dialog thread has not taken it yet
    unsigned long handed = 0;   // dialogs handed over so far
    unsigned long closed = 0;   // dialogs closed so far
    std::function<void()> job;  // shows the dialog; runs on the dialog thread
};

GtkThread &Dialogs() {
    static GtkThread *dialogs = new GtkThread;
    return *dialogs;
}

void *DialogThreadMain(void *) {
    GtkThread &d = Dialogs();
    std::unique_lock<std::mutex> guard(d.lock);
    for (;;) {
        d.changed.wait(guard, [&] { return d.pending; });
        d.pending = false;
        std::function<void()> job = std::move(d.job);
        guard.unlock();
        job();
        guard.lock();
        ++d.closed;
        d.busy = false;
        d.changed.notify_all();
    }
    return nullptr;
}

}  // namespace

namespace {

// Hands `job` to the dialog thread and waits until it has run. False, with
// nothing run, when the dialog thread cannot be started (GTK is then not
// touched at all).
bool RunOnDialogThread(std::function<void()> job) {
    GtkThread &d = Dialogs();
    std::unique_lock<std::mutex> guard(d.lock);
    if (!d.started && !d.startFailed) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, DialogThreadMain, nullptr) == 0) {
            pthread_detach(thread);
            d.started = true;
        } else {
            d.startFailed = true;
        }
    }
    if (!d.started) return false;
    // One dialog at a time; later callers wait their turn.
    d.changed.wait(guard, [&] { return !d.busy; });
    d.busy = true;
    d.pending = true;
    d.job = std::move(job);
    unsigned long ticket = ++d.handed;
    d.changed.notify_all();
    d.changed.wait(guard, [&] { return d.closed >= ticket; });
    return true;
}

// The credentials dialog of the GTK half; null when it cannot be loaded.
WexlAskCredentialsFn CredentialsModule() {
    static WexlAskCredentialsFn ask = reinterpret_cast<WexlAskCredentialsFn>(
        LoadModuleSymbol(WEXL_DIALOG_MODULE_FILE, WEXL_CREDENTIALS_SYMBOL, kModule));
    return ask;
}

}  // namespace

bool ShowMessageDialog(int code, int type, int buttons) {
    (void)type;  // every dialog is of the information kind
    if (!RunOnDialogThread([code, buttons] { ShowOnGtkThread(code, buttons); }))
        LogWithoutDisplay(code);
    return true;
}

int AskProxyCredentials(const char *proxy, bool refused, QXStr &user, QXStr &password,
                        bool *remember) {
    enum { kUserSize = 512, kPasswordSize = 1024 };
    char prompt[1024];
    snprintf(prompt, sizeof prompt,
             refused ? "The proxy %s refused the user name and password.\nEnter them again "
                       "(a domain user as DOMAIN\\user)."
                     : "The proxy %s asks for a user name and password (a domain user as "
                       "DOMAIN\\user).",
             proxy ? proxy : "");
    char userText[kUserSize];
    char passwordText[kPasswordSize];
    snprintf(userText, sizeof userText, "%s", user.c_str());
    passwordText[0] = '\0';
    int keep = 0;
    int answer = -2;
    bool ran = RunOnDialogThread([&] {
        WexlAskCredentialsFn ask = CredentialsModule();
        answer = ask ? ask(prompt, userText, sizeof userText, passwordText, sizeof passwordText,
                           &keep, LogDialogLine)
                     : 0;
    });
    int result;
    if (!ran || answer == 0 || answer == -2) {
        result = -1;
    } else if (answer == 1 && !(user.assign(userText) && password.assign(passwordText))) {
        // Given but not held: as if nothing was given.
        user.clear();
        password.clear();
        result = 0;
    } else if (answer == 1) {
        if (remember) *remember = keep != 0;
        result = 1;
    } else {
        result = 0;
    }
    // No copy of the password stays on the stack (this half has no OpenSSL).
    volatile char *wipe = passwordText;
    for (size_t i = 0; i < sizeof passwordText; ++i) wipe[i] = 0;
    return result;
}
