// The GTK half of the dialogs, built as the module wexl_dialogs.so and
// loaded on the first dialog: an information dialog with a hidden parent,
// run in a nested main loop until the user closes it, and the proxy
// credentials dialog.
#include "launcher/dialog_module.h"

#include <stdio.h>
#include <string.h>

#include <gtk/gtk.h>

namespace {

// Level of the response lines (info).
const int kLogInfo = 30;

// GTK is initialised at most once per process; a failed attempt (no
// display) is not repeated either.
bool EnsureGtk() {
    // -1 means GTK has not been tried yet; the first gtk_init_check result is kept as 1 or 0, so
    // later calls return that answer without trying again.
    static int state = -1;
    if (state < 0) state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return state == 1;
}

// The response handler for the information dialog. `data` is the caller's log function, passed as
// a gpointer. It logs the numeric response and, for OK, Cancel or a closed window, its name as
// well. It then destroys the dialog, which emits "destroy" and so ends the nested loop started in
// WexlShowDialog.
void OnDialogResponse(GtkDialog *dialog, gint responseId, gpointer data) {
    WexlDialogLogFn logLine = reinterpret_cast<WexlDialogLogFn>(data);
    // "Dialog run = " followed by any gint fits within 64 bytes.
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

// Returns 0 without showing anything when GTK cannot be initialised, and 1 once the dialog has
// been closed. A non-zero okOnly gives an OK button only; zero gives OK and Cancel.
extern "C" __attribute__((visibility("default"))) int WexlShowDialog(const char *text, int okOnly,
                                                                     WexlDialogLogFn logLine) {
    if (!EnsureGtk()) return 0;
    // The parent only anchors the dialog; it is never shown and stays until
    // the process ends.
    GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The main line is always the fixed "Error reading". The message text goes in as the secondary
    // text.
    GtkWidget *dialog =
        gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               okOnly ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "Error reading");
    // The text is passed as a "%s" argument, so any '%' in a message is shown literally rather
    // than read as a format.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
    g_signal_connect(dialog, "response", G_CALLBACK(OnDialogResponse),
                     reinterpret_cast<gpointer>(logLine));
    // Destroying the dialog quits the gtk_main below. Every response reaches that destroy through
    // OnDialogResponse.
    g_signal_connect(dialog, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(dialog);
    gtk_main();
    return 1;
}

namespace {

// Puts a right-aligned mnemonic label in column 0 and the widget, stretched horizontally, in
// column 1 of `row`. The label's underlined key focuses the widget. It returns the widget so a new
// entry can be created and placed in one call.
GtkWidget *AddField(GtkGrid *grid, int row, const char *label, GtkWidget *widget) {
    GtkWidget *text = gtk_label_new_with_mnemonic(label);
    gtk_widget_set_halign(text, GTK_ALIGN_END);
    gtk_label_set_mnemonic_widget(GTK_LABEL(text), widget);
    gtk_grid_attach(grid, text, 0, row, 1, 1);
    gtk_widget_set_hexpand(widget, TRUE);
    gtk_grid_attach(grid, widget, 1, row, 1, 1);
    return widget;
}

// Copies only when the text and its terminator fit. For example, with outSize 8 a 7-character text
// fits, but "password" (8 characters) returns false and leaves `out` unchanged.
bool CopyText(const char *text, char *out, size_t outSize) {
    size_t n = strlen(text);
    if (n >= outSize) return false;
    memcpy(out, text, n + 1);
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int WexlAskCredentials(
    const char *prompt, char *user, size_t userSize, char *password, size_t passwordSize,
    int *remember, WexlDialogLogFn logLine) {
    // `user` must hold a terminated string: it prefills the entry and decides which field gets
    // focus.
    if (!user || !password || !remember || userSize == 0 || passwordSize == 0) return -1;
    if (!EnsureGtk()) return 0;
    GtkWidget *dialog =
        gtk_dialog_new_with_buttons("Proxy authentication", nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    GtkWidget *box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    GtkWidget *text = gtk_label_new(prompt ? prompt : "");
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
    GtkWidget *grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
    GtkWidget *userEntry = AddField(GTK_GRID(grid), 0, "_User name", gtk_entry_new());
    gtk_entry_set_text(GTK_ENTRY(userEntry), user);
    GtkWidget *passwordEntry = AddField(GTK_GRID(grid), 1, "_Password", gtk_entry_new());
    gtk_entry_set_visibility(GTK_ENTRY(passwordEntry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(passwordEntry), GTK_INPUT_PURPOSE_PASSWORD);
    // Enter in either field triggers the default response, OK.
    gtk_entry_set_activates_default(GTK_ENTRY(userEntry), TRUE);
    gtk_entry_set_activates_default(GTK_ENTRY(passwordEntry), TRUE);
    GtkWidget *keep = gtk_check_button_new_with_mnemonic("_Remember");
    gtk_grid_attach(GTK_GRID(grid), keep, 1, 2, 1, 1);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    // When a user name is already offered, the cursor starts in the password field.
    gtk_widget_grab_focus(*user ? passwordEntry : userEntry);

    // Runs its own loop until a button is pressed or the window is closed.
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    char line[64];
    snprintf(line, sizeof line, "Credentials dialog run = %d", response);
    logLine(kLogInfo, line);
    int answer = -1;
    // The user name is copied first. If the password then does not fit, `user` already holds the
    // new name while *remember stays unchanged and the answer stays -1.
    if (response == GTK_RESPONSE_OK &&
        CopyText(gtk_entry_get_text(GTK_ENTRY(userEntry)), user, userSize) &&
        CopyText(gtk_entry_get_text(GTK_ENTRY(passwordEntry)), password, passwordSize)) {
        *remember = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(keep)) ? 1 : 0;
        answer = 1;
    }
    // The entry's own copy of the password goes with the dialog.
    gtk_entry_set_text(GTK_ENTRY(passwordEntry), "");
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return answer;
}
