// The interface between the launcher and its GTK half, the module
// "wexl_dialogs.so" beside the executable that shows the message dialogs.
// Only this module links GTK, so a process that shows no dialog never
// loads it.
//
// Contract: WexlShowDialog blocks the calling thread in a nested GTK main
// loop until the dialog is closed and answers 1; it answers 0, showing
// nothing, when GTK cannot be initialised (no display). GTK is initialised
// on the first call, once per process. `logLine` receives the response
// lines (level, text) and must not call back into the module. One thread at
// a time.
#ifndef WEXL_LAUNCHER_DIALOG_MODULE_H
#define WEXL_LAUNCHER_DIALOG_MODULE_H

#include <stddef.h>

extern "C" {

typedef void (*WexlDialogLogFn)(int level, const char *text);

// `text` is the secondary text, shown literally; `okOnly` non-zero gives
// an OK button alone, otherwise OK and Cancel.
typedef int (*WexlShowDialogFn)(const char *text, int okOnly, WexlDialogLogFn logLine);

int WexlShowDialog(const char *text, int okOnly, WexlDialogLogFn logLine);

// The proxy credentials dialog: `prompt` above a user name field (filled
// from `user` on entry), a password field and a "Remember" check box, with
// Cancel and OK. Blocks like WexlShowDialog. Answers 1 for OK (user,
// password and *remember filled, the texts cut to their buffers' sizes
// refused as Cancel), -1 for Cancel or a closed window, 0 when GTK cannot
// be initialised (nothing shown). The password is never logged.
typedef int (*WexlAskCredentialsFn)(const char *prompt, char *user, size_t userSize, char *password,
                                    size_t passwordSize, int *remember, WexlDialogLogFn logLine);

int WexlAskCredentials(const char *prompt, char *user, size_t userSize, char *password,
                       size_t passwordSize, int *remember, WexlDialogLogFn logLine);
}

#define WEXL_DIALOG_MODULE_FILE "wexl_dialogs.so"
#define WEXL_DIALOG_MODULE_SYMBOL "WexlShowDialog"
#define WEXL_CREDENTIALS_SYMBOL "WexlAskCredentials"

#endif  // WEXL_LAUNCHER_DIALOG_MODULE_H
