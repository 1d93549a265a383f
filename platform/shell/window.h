#pragma once
// A top-level window of the shell, showing one web page. Every method runs on the main thread.
#include <cstdint>
#include <functional>
#include <string>

namespace vorneth::platform {

struct WindowSize {
    int width = 0;
    int height = 0;
};

struct WindowPosition {
    int x = 0;
    int y = 0;
};

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

enum class WindowEvent { resized, moved, close_requested, destroyed, focus_changed };

enum class Decorations { native, none };
enum class Visibility { shown, hidden };

struct WindowSettings {
    std::string label;
    std::string title;
    std::string page = "index.html";  // a path of the embedded page
    WindowSize inner_size{800, 600};
    WindowSize min_inner_size{0, 0};
    Visibility visibility = Visibility::shown;
    Rgba background{255, 255, 255, 255};
    Decorations decorations = Decorations::native;
    // Called each time a page load has finished.
    std::function<void(class Window&)> on_page_load;
};

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual bool is_visible() const = 0;

    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual bool is_maximized() const = 0;
    // The same request as the system's close button.
    virtual void close() = 0;
    // Lets the user move the window with the pointer button held since the last press.
    virtual void start_dragging() = 0;

    virtual WindowSize inner_size() const = 0;
    virtual void set_inner_size(WindowSize size) = 0;
    virtual WindowPosition outer_position() const = 0;
    virtual void set_outer_position(WindowPosition position) = 0;

    using EventHandler = std::function<void(WindowEvent)>;
    // Handlers are called on the main thread in the order the window produces events.
    virtual void on_event(EventHandler handler) = 0;
};

}  // namespace vorneth::platform
