#pragma once
// Native open and save dialogs (GtkFileChooserNative), offered to the page as the shell
// operations "dialog.open" and "dialog.save". Both answer the chosen path, or null when the user
// cancels. Options: "title", "filters" [{"name", "extensions": [...]}], and for saving
// "defaultPath".
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/builder.h"

typedef struct _GtkFileFilter GtkFileFilter;

namespace vorneth::platform {

// Hears each path the user chooses: `on_opened` in an open dialog, `on_saved` in a save dialog.
using ChosenPathHook = std::function<void(const std::filesystem::path&)>;
std::unique_ptr<Plugin> dialogs_plugin(ChosenPathHook on_opened = {}, ChosenPathHook on_saved = {});

// A new (floating) filter of the dialogs named `name`: a file is shown when its name ends in "."
// and one of `extensions`, whatever the case of either ("SONG.MP3" is an mp3).
GtkFileFilter* file_filter(const std::string& name, const std::vector<std::string>& extensions);

}  // namespace vorneth::platform
