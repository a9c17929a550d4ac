// The messages the user must see: a fixed text per message code, shown in
// a GTK 3 message dialog that blocks the calling thread until it is closed.
//
// Contract: the GTK half (dialog_module.h) is loaded and GTK initialised on
// the first dialog, never before, so a hello or a command never depends on
// a display or on GTK. All GTK work runs on one dialog thread that the first
// dialog starts; any thread may call ShowMessageDialog, which hands the
// dialog over and blocks until it has been closed (dialogs of several callers
// are shown one after the other). Without a display, or when the module
// cannot be loaded (the loader logs the path and the reason), the code and
// its text are logged at error level and the call returns as if the user had
// closed the dialog.
#ifndef WEXL_LAUNCHER_DIALOGS_H
#define WEXL_LAUNCHER_DIALOGS_H

#include "support/str.h"

// Message codes shown to the user.
enum {
    kMsgServerNotAllowed = 508,
    kMsgSessionExpired = 700,
    kMsgContactFailed = 703,
    kMsgInternalError = 704,
    kMsgIncorrectData = 706,
    kMsgCancelled = 707,
    kMsgSelfSigned = 708,
    kMsgAppletLaunchFailed = 710,
    kMsgJavaLoadFailed = 711,
};

// Buttons argument of ShowMessageDialog: OK alone; any other value gives
// OK and Cancel.
enum { kButtonsOk = 1, kButtonsOkCancel = 5 };

// Type argument of ShowMessageDialog as the callers pass it: an information
// message (the only kind shown).
enum { kDialogInformation = 3 };

// Style argument of the launcher object's ShowErrorBox: the error icon.
// (The Linux launcher shows no error box; the code is kept for the log.)
enum : unsigned { kErrorBoxStyleError = 0x10 };

// The text of a code ("Information string not defined" for unknown codes).
QXStr GetMessageText(int code);

// Shows the dialog for `code` (message kind information whatever `type`
// says) and returns after it was closed by OK, Cancel or the window's close
// control. Always true.
bool ShowMessageDialog(int code, int type, int buttons);

// Asks the user for the credentials of the proxy `proxy` ("host:port") in
// the credentials dialog, saying that the previous ones were refused when
// `refused`. `user` is offered in the dialog. Answers 1 for OK (user,
// password and *remember set), 0 for Cancel or a closed window, -1 when no
// dialog can be shown (no display, no GTK module). The password is never
// logged.
int AskProxyCredentials(const char *proxy, bool refused, QXStr &user, QXStr &password,
                        bool *remember);

#endif  // WEXL_LAUNCHER_DIALOGS_H
