#pragma once
// The application shell: a builder collects plugins, the setup hook, the command handler and the
// context, then `run` hands the main thread to the GTK event loop for the rest of the process.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/shell/app_handle.h"
#include "platform/shell/assets.h"

namespace vorneth::platform {

// Answers one call from the page exactly once; later answers are ignored. Any thread.
class Resolver {
public:
    virtual ~Resolver() = default;
    void resolve(std::string json_text);
    void reject(std::string error_text);

protected:
    virtual void deliver(bool ok, std::string body) = 0;

private:
    std::atomic<bool> answered_{false};
};

// One command call of the page: a name, one JSON object of arguments, the calling window.
struct InvokeCall {
    std::string command;
    nlohmann::json args;  // an object
    std::shared_ptr<Window> window;
    AppHandle* app = nullptr;
    std::shared_ptr<Resolver> resolver;
};

// Returns false when the name is no command; the shell then rejects "Command X not found".
using InvokeHandler = std::function<bool(InvokeCall)>;

// An operation of the shell itself that the page may call; the table of them is the access list.
using ShellOperation = std::function<void(const nlohmann::json& args, Window& window, std::shared_ptr<Resolver>)>;

struct RunEvent {
    enum class Kind { exit_requested };
    Kind kind = Kind::exit_requested;
    std::optional<int> code;  // AppHandle::kRestartCode for a restart
    bool* prevented = nullptr;
    void prevent_exit() const {
        if (prevented) *prevented = true;
    }
};
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Shell operations this plugin offers the page.
    virtual std::map<std::string, ShellOperation> operations() { return {}; }
    virtual void window_created(AppHandle&, Window&) {}
    virtual void window_closing(AppHandle&, Window&) {}
};

// A square picture of 8-bit RGBA pixels (alpha not premultiplied), rows top to bottom.
struct IconPixels {
    int size = 0;
    std::span<const std::uint8_t> rgba;  // size × size × 4 bytes, kept for the process's life
};

// What the program is and what its page may load.
struct AppContext {
    std::string product_name;
    std::string version;
    IconPixels icon;                      // every window's and dialog's icon; none when empty
    std::string content_security_policy;  // sent as a header with every page response
    std::string page_scheme = "app";      // the page is served at <scheme>://localhost/
    std::span<const EmbeddedAsset> assets;
    std::function<std::optional<std::filesystem::path>()> asset_scope;  // the `asset` scheme's folder
};

enum class Automation { refused, allowed };

class Builder {
public:
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    // Called once on the main thread when the loop starts; a throw ends the process (code 101).
    Builder& setup(std::function<void(AppHandle&)> hook);
    Builder& invoke_handler(InvokeHandler handler);

    // Builds the application and runs the event loop. Never returns: the process ends from
    // within the loop.
    [[noreturn]] void run(AppContext context, RunEventHandler on_run_event);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::function<void(AppHandle&)> setup_;
    InvokeHandler invoke_;
};

// Automation is allowed only when VORNETH_WEBVIEW_AUTOMATION=1.
Automation automation_from_environment();

}  // namespace vorneth::platform
