#pragma once
// The setup hook: runs once on the main thread when the event loop starts and wires the
// application together. A throw stops the start.
#include "platform/shell/app_handle.h"

namespace vorneth {

// The one window: "main", hidden until its page has loaded, frameless on a dark background.
platform::WindowSettings main_window_settings();

void app_setup(platform::AppHandle& app);

}  // namespace vorneth
