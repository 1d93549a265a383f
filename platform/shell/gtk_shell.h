#pragma once
// The GTK backend of the shell: one WebKitWebContext, the page and asset schemes, the bridge's
// message routing and the exit requests. Internal to platform/shell.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/builder.h"
#include "platform/shell/painting.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace vorneth::platform {

class GtkWebWindow;

// Runs functions on the main loop in the order they were posted, from any thread.
class MainQueue {
public:
    void post(std::function<void()> work);

private:
    static int drain(void* self);
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

class GtkShell : public AppHandle {
public:
    GtkShell(AppContext context, std::vector<std::unique_ptr<Plugin>> plugins, InvokeHandler invoke,
             RunEventHandler on_run_event, Graphics graphics, Automation automation);
    ~GtkShell() override;

    void emit(std::string_view event, std::string payload_json) override;
    std::vector<std::shared_ptr<Window>> windows() const override;
    std::shared_ptr<Window> create_window(const WindowSettings& settings) override;
    void exit(int code) override;
    void restart() override;
    std::string version() const override { return context_.version; }

    // Main thread: runs the loop until an exit goes through; returns the exit code.
    int run_loop(std::function<void(AppHandle&)> setup);

    // Called by windows, on the main thread.
    void handle_page_message(GtkWebWindow& window, const std::string& text);
    void window_closing(GtkWebWindow& window);
    void window_destroyed(GtkWebWindow& window);
    void post(std::function<void()> work) { queue_.post(std::move(work)); }

    const AppContext& context() const { return context_; }
    WebKitWebContext* web_context() const { return web_context_; }
    Automation automation() const { return automation_; }

private:
    void register_schemes();
    void allow_automation();
    void request_exit(std::optional<int> code);
    void route_termination_signals();
    static int on_termination_signal(void* route);
    void run_operation(GtkWebWindow& window, const std::string& name, const nlohmann::json& args,
                       std::shared_ptr<Resolver> resolver);

    AppContext context_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::map<std::string, ShellOperation> operations_;
    InvokeHandler invoke_;
    RunEventHandler on_run_event_;
    Graphics graphics_;
    Automation automation_;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::shared_ptr<GtkWebWindow>> windows_;  // main thread only
    mutable std::mutex windows_mutex_;
    MainQueue queue_;
    int exit_code_ = 0;
};

}  // namespace vorneth::platform
