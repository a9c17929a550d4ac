// Message texts and the dialog that shows them; the dialog itself is drawn
// by the GTK module, loaded on first use.
#include "launcher/dialogs.h"

#include "launcher/dialog_module.h"
#include "launcher/module_loader.h"
#include "support/log.h"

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
        case 508:
            text =
                "Server is not allowed. \nThe server that you are trying to connect to has not "
                "been authorized by your system administrator. Contact them for more information";
            break;
        case 700:
            text =
                "Your session with Quorvel gateway has expired.\nPlease go back to your browser "
                "and redo the last activity to establish a valid session.";
            break;
        case 703:
            text = "Failed to contact server.\nPlease check your network connection and try again";
            break;
        case 704:
            text =
                "Detected an internal error.\nPlease retry. If the issue persists, contact your "
                "administrator";
            break;
        case 706:
            text =
                "Detected incorrect data from server. \n Please retry. If the issue persists, "
                "contact your administrator";
            break;
        case 707:
            text =
                "Operation cancelled.\nYou have chosen not to continue, so the Quorvel "
                "Application Launcher will exit without completing the requested operation. If "
                "you wish to restart the operation, please go back to your web browser and try "
                "again.";
            break;
        case 708:
            text = "Server has configured a self signed certificate.\nDo you want to connect?.";
            break;
        case 710:
            text = "Quorvel Application Launcher failed to launch Java applets.";
            break;
        case 711:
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

bool ShowMessageDialog(int code, int type, int buttons) {
    (void)type;  // every dialog is of the information kind
    QXStr text = GetMessageText(code);
    WexlShowDialogFn show = DialogModule();
    if (!show || !show(text.c_str(), buttons == kButtonsOk, LogDialogLine)) {
        // Without a display, or without the module that draws the dialog,
        // the user's message still reaches the log.
        // One log line: the text's line breaks become blanks.
        QXStr flat(text);
        for (int i = 0; i < flat.length(); ++i)
            if (flat.charAt(i) == '\n') flat.replace(i, 1, " ", 1);
        QXLOG(kModule, QXLOG_ERROR, "No display to show message %d: %s", code, flat.c_str());
        return true;
    }
    return true;
}
