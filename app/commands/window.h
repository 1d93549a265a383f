#pragma once
// The commands of the page's frame: its own window buttons and the page's error reports.
#include "app/commands/dispatcher.h"

namespace vorneth::commands {

// "window_minimize", "window_toggle_maximize", "window_close", "window_is_maximized" and
// "client_error", all inline.
void add_window_commands(CommandTable& table);

}  // namespace vorneth::commands
