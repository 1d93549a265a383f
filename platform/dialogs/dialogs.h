#pragma once
// Native open and save dialogs (GtkFileChooserNative), offered to the page as the shell
// operations "dialog.open" and "dialog.save". Both answer the chosen path, or null when the user
// cancels. Options: "title", "filters" [{"name", "extensions": [...]}], and for saving
// "defaultPath".
#include <memory>

#include "platform/shell/builder.h"

namespace vorneth::platform {

std::unique_ptr<Plugin> dialogs_plugin();

}  // namespace vorneth::platform
