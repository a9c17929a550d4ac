// The GTK half of the message dialogs, built as the module wexl_dialogs.so
// and loaded on the first dialog: an information dialog with a hidden
// parent, run in a nested main loop until the user closes it.
#include "launcher/dialog_module.h"

#include <stdio.h>

#include <gtk/gtk.h>

namespace {

// Level of the response lines (info).
const int kLogInfo = 30;

// GTK is initialised at most once per process; a failed attempt (no
// display) is not repeated either.
bool EnsureGtk() {
    static int state = -1;
    if (state < 0) state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return state == 1;
}

void OnDialogResponse(GtkDialog *dialog, gint responseId, gpointer data) {
    WexlDialogLogFn logLine = reinterpret_cast<WexlDialogLogFn>(data);
    char line[64];
    snprintf(line, sizeof line, "Dialog run = %d", responseId);
    logLine(kLogInfo, line);
    switch (responseId) {
        case GTK_RESPONSE_OK:
            logLine(kLogInfo, "Dialog run = GTK_RESPONSE_OK");
            break;
        case GTK_RESPONSE_CANCEL:
            logLine(kLogInfo, "Dialog run = GTK_RESPONSE_CANCEL");
            break;
        case GTK_RESPONSE_DELETE_EVENT:
            logLine(kLogInfo, "Dialog run = GTK_RESPONSE_DELETE_EVENT");
            break;
        default:
            break;
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int WexlShowDialog(const char *text, int okOnly,
                                                                     WexlDialogLogFn logLine) {
    if (!EnsureGtk()) return 0;
    // The parent only anchors the dialog; it is never shown and stays until
    // the process ends.
    GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *dialog =
        gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               okOnly ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "Error reading");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
    g_signal_connect(dialog, "response", G_CALLBACK(OnDialogResponse),
                     reinterpret_cast<gpointer>(logLine));
    g_signal_connect(dialog, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(dialog);
    gtk_main();
    return 1;
}
