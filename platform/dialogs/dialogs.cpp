/*
 * Turns the page's requests into GTK dialogs without blocking the main loop. The plugin's
 * operations choose the action and the hook, and show_dialog sets up the chooser and returns as
 * soon as it is visible. When the user answers, on_response calls the hook, resolves the request
 * with a JSON string or null, and releases the dialog. A heap-allocated Pending carries the
 * resolver and hook from one step to the other.
 */
#include "platform/dialogs/dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell/gtk_window.h"

namespace vorneth::platform {
namespace {

// GTK's patterns are case-sensitive: each ASCII letter becomes a class of both its cases.
std::string any_case_pattern(const std::string& extension) {
    // "mp3" becomes "*.[mM][pP]3".
    std::string pattern = "*.";
    for (char c : extension) {
        // Digits and other characters go in unchanged, so a "*" given as an extension still works
        // as a wildcard.
        if (!g_ascii_isalpha(c)) {
            pattern += c;
            continue;
        }
        pattern += '[';
        pattern += g_ascii_tolower(c);
        pattern += g_ascii_toupper(c);
        pattern += ']';
    }
    return pattern;
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
    // Without a usable list the chooser gets no filter and shows all files.
    if (!options.contains("filters") || !options["filters"].is_array()) return;
    for (const auto& entry : options["filters"]) {
        std::vector<std::string> extensions;
        for (const auto& extension : entry.value("extensions", nlohmann::json::array())) {
            if (extension.is_string()) extensions.push_back(extension.get<std::string>());
        }
        // The chooser takes over the floating filter, so nothing is released here.
        gtk_file_chooser_add_filter(chooser, file_filter(entry.value("name", std::string()), extensions));
    }
}

// Allocated in show_dialog and owned by no one while the dialog is open; on_response takes it back
// and frees it.
struct Pending {
    GtkFileChooserNative* dialog;
    std::shared_ptr<Resolver> resolver;
    ChosenPathHook on_chosen;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Taken into a unique_ptr first, so each path below frees it. This relies on the handler
    // running once per dialog.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    // Cancelling and closing the dialog both end here.
    if (response != GTK_RESPONSE_ACCEPT) {
        pending->resolver->resolve("null");
    } else {
        char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // The hook runs before the page hears the answer, so its effects are in place when the
        // page acts on the path.
        if (file && pending->on_chosen) pending->on_chosen(file);
        // GTK gives no file name for a choice without a local path; the page then gets null, as
        // after a cancel.
        pending->resolver->resolve(file ? nlohmann::json(std::string(file)).dump() : "null");
        g_free(file);
    }
    // Drops the reference received at creation. A native dialog is a plain object that its creator
    // must release, not a widget that GTK's window list keeps.
    g_object_unref(dialog);
}

// The dialog belongs to the window that asked: it stays above it, centred on it, and goes with it.
GtkWindow* parent_of(Window& window) {
    // Any other kind of window gives null, and the dialog opens without a parent.
    auto* web_window = dynamic_cast<GtkWebWindow*>(&window);
    return web_window ? web_window->gtk_window() : nullptr;
}

void show_dialog(GtkFileChooserAction action, const nlohmann::json& options, Window& window,
                 std::shared_ptr<Resolver> resolver, ChosenPathHook on_chosen) {
    bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    auto title = options.value("title", std::string(saving ? "Save" : "Open"));
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent_of(window), action, saving ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    add_filters(chooser, options);
    if (saving) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // "/home/me/song.mp3" suggests the name "song.mp3" in the folder "/home/me"; a bare
        // "song.mp3" sets the name alone.
        auto suggested = std::filesystem::path(options.value("defaultPath", std::string()));
        if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
        if (suggested.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* pending = new Pending{dialog, std::move(resolver), std::move(on_chosen)};
    // Connected before the dialog is shown, so no response can be missed.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The operations capture this, so the plugin must outlive the map it returns. Each dialog gets its
// own copy of the hook.
class DialogsPlugin : public Plugin {
public:
    DialogsPlugin(ChosenPathHook on_opened, ChosenPathHook on_saved)
        : on_opened_(std::move(on_opened)), on_saved_(std::move(on_saved)) {}
    std::string name() const override { return "dialog"; }
    std::map<std::string, ShellOperation> operations() override {
        return {
            {"dialog.open",
             [this](const nlohmann::json& options, Window& window, std::shared_ptr<Resolver> resolver) {
                 show_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, options, window, std::move(resolver), on_opened_);
             }},
            {"dialog.save",
             [this](const nlohmann::json& options, Window& window, std::shared_ptr<Resolver> resolver) {
                 show_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, options, window, std::move(resolver), on_saved_);
             }},
        };
    }

private:
    // Either hook may be empty; on_response tests it before the call.
    ChosenPathHook on_opened_;
    ChosenPathHook on_saved_;
};

}  // namespace

GtkFileFilter* file_filter(const std::string& name, const std::vector<std::string>& extensions) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    // With no extensions the filter has no pattern and matches nothing.
    for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    return filter;
}

std::unique_ptr<Plugin> dialogs_plugin(ChosenPathHook on_opened, ChosenPathHook on_saved) {
    return std::make_unique<DialogsPlugin>(std::move(on_opened), std::move(on_saved));
}

}  // namespace vorneth::platform
