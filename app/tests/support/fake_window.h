/*
 * Keeps the window's state in plain public members that a test sets and reads directly, while the
 * program reaches them through the platform::Window calls. Handlers run when a test calls `fire`;
 * a close request or a resize fires nothing by itself. The `fail_` flags make single calls throw,
 * so a test can follow the program's error path.
 */
#pragma once
// A window with no screen behind it, and an application handle that lists such windows, for
// tests of what the program does with its windows.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shell/app_handle.h"

namespace vorneth::testing {

class FakeWindow : public platform::Window {
public:
    explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    void show() override {
        // The throw comes before the change, so a failed show leaves `visible` as it was.
        if (fail_show) throw std::runtime_error("show failed");
        visible = true;
    }
    void hide() override {
        if (fail_hide) throw std::runtime_error("hide failed");
        visible = false;
    }
    void set_focus() override {}
    bool is_visible() const override { return visible; }
    void minimize() override { minimized = true; }
    void maximize() override { maximized = true; }
    void unmaximize() override { maximized = false; }
    bool is_maximized() const override {
        if (fail_query) throw std::runtime_error("no answer");
        return maximized;
    }
    // Counts the request and leaves `visible` alone, so a test can tell closing from hiding.
    void close() override { ++close_requests; }
    void start_dragging() override {}
    platform::WindowSize inner_size() const override { return size; }
    void set_inner_size(platform::WindowSize s) override { size = s; }
    platform::WindowPosition outer_position() const override { return position; }
    void set_outer_position(platform::WindowPosition p) override { position = p; }
    void on_event(EventHandler handler) override { handlers.push_back(std::move(handler)); }

    // Runs the handlers in the order they were registered. A handler must not call `on_event` on
    // the same window, as growing the vector would break this loop.
    void fire(platform::WindowEvent event) {
        for (auto& handler : handlers) handler(event);
    }

    bool visible = true;
    bool maximized = false;
    bool minimized = false;
    bool fail_query = false;
    bool fail_hide = false;
    bool fail_show = false;
    int close_requests = 0;
    platform::WindowSize size{1280, 800};
    platform::WindowPosition position{160, 100};
    std::vector<EventHandler> handlers;

private:
    std::string label_;
};

class FakeWindowsApp : public platform::HeadlessAppHandle {
public:
    std::vector<std::shared_ptr<platform::Window>> windows() const override { return open; }
    std::vector<std::shared_ptr<platform::Window>> open;
};

}  // namespace vorneth::testing
