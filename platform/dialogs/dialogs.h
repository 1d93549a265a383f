#pragma once
// Native open and save dialogs (GtkFileChooserNative), offered to the page as the shell
// operations "dialog.open" and "dialog.save". Both answer the chosen path, or null when the user
// cancels. Options: "title", "filters" [{"name", "extensions": [...]}], and for saving
// "defaultPath".
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/shell/builder.h"

namespace vorneth::platform {

// Hears each path the user chooses: `on_opened` in an open dialog, `on_saved` in a save dialog.
using ChosenPathHook = std::function<void(const std::filesystem::path&)>;
std::unique_ptr<Plugin> dialogs_plugin(ChosenPathHook on_opened = {}, ChosenPathHook on_saved = {});

}  // namespace vorneth::platform
