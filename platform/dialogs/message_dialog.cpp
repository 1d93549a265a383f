/*
 * Builds a modal GTK error box, waits in a nested main loop for the answer and turns GTK's
 * response into a button index.
 */
#include "platform/dialogs/message_dialog.h"

#include <gtk/gtk.h>

namespace vorneth::platform {

std::optional<std::size_t> ask_in_dialog(const MessageDialog& dialog) {
    // Widgets cannot be created without a display.
    if (gdk_display_get_default() == nullptr) return std::nullopt;
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               dialog.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.detail.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    // Each button's index is its response id. GTK's own responses are negative, so the two cannot
    // be confused.
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<int>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(widget), static_cast<int>(dialog.default_button));
    // Closing the dialog or pressing Escape answers a negative response.
    const int response = gtk_dialog_run(GTK_DIALOG(widget));
    gtk_widget_destroy(widget);
    if (response < 0 || static_cast<std::size_t>(response) >= dialog.buttons.size()) return std::nullopt;
    return static_cast<std::size_t>(response);
}

}  // namespace vorneth::platform
