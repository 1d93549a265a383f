/*
 * Turns window resizes into "window:maximized" events, using a remembered flag to drop resizes
 * that leave the maximized state unchanged.
 */
#include "app/start/window_events.h"

namespace vorneth {

bool query_maximized(const platform::Window& window) {
    try {
        return window.is_maximized();
    } catch (const std::exception&) {
        return false;
    }
}

void emit_window_maximized(platform::AppHandle& app, const platform::Window& window, std::atomic<bool>& last_maximized,
                           platform::WindowEvent event) {
    if (event != platform::WindowEvent::resized) return;
    bool maximized = query_maximized(window);
    // Stores the new state and compares the old one in a single atomic step, before the emit, so a
    // failed emit is not repeated by the next resize.
    if (last_maximized.exchange(maximized) == maximized) return;
    try {
        app.emit("window:maximized", maximized ? "true" : "false");
    } catch (const std::exception&) {
        // The page then learns the state from "window_is_maximized".
    }
}

void register_window_event_handler(platform::AppHandle& app, platform::Window& window, bool maximized) {
    auto last_maximized = std::make_shared<std::atomic<bool>>(maximized);
    // app and window are held by reference and must outlive the handler; the flag is shared, so
    // copies of the handler use the same one.
    window.on_event([&app, &window, last_maximized](platform::WindowEvent event) {
        emit_window_maximized(app, window, *last_maximized, event);
    });
}

}  // namespace vorneth
