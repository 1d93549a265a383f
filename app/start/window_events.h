#pragma once
// "window:maximized": the page draws its own maximize/restore button and follows this event,
// sent once per change of the main window's maximized state.
#include <atomic>
#include <memory>

#include "platform/shell/app_handle.h"

namespace vorneth {

// A failed question counts as not maximized.
bool query_maximized(const platform::Window& window);

// Acts on resizes only; emits the new state when it differs from `last_maximized`. Never fails.
void emit_window_maximized(platform::AppHandle& app, const platform::Window& window, std::atomic<bool>& last_maximized,
                           platform::WindowEvent event);

// Registers the handler on `window`, starting from `maximized`.
void register_window_event_handler(platform::AppHandle& app, platform::Window& window, bool maximized);

}  // namespace vorneth
