#pragma once
// The application handle: what the rest of the program may ask of the shell from any thread.
// Events reach the page's listeners first, then in-process listeners, in emit order.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/shell/window.h"

namespace vorneth::platform {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends `event` with its JSON payload text to every window and then to in-process
    // listeners. Throws Error when the event cannot be delivered.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // The windows that are open, in creation order.
    virtual std::vector<std::shared_ptr<Window>> windows() const { return {}; }
    // The open window with this label, or null.
    std::shared_ptr<Window> window(std::string_view label) const;
    // Creates a window on the main thread. Throws Error when it cannot be built.
    virtual std::shared_ptr<Window> create_window(const WindowSettings& settings);

    // Asks the event loop to end with `code`; the run-event handler may hold the exit back.
    virtual void exit(int code) = 0;
    // Asks for a restart: the run-event handler sees an exit request with kRestartCode.
    virtual void restart() = 0;
    static constexpr int kRestartCode = 2147483647;

    // The application's version, as its context names it.
    virtual std::string version() const = 0;

    // In-process listeners, called on the thread that emits.
    using Listener = std::function<void(std::string_view event, const std::string& payload_json)>;
    void listen(Listener listener);

    // Typed managed state: set once per type (a second `manage` of the same type is ignored and
    // returns false); `state<T>()` throws "state not managed for field ..." before it is set.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <typename T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) throw Error(std::string("state not managed for field `") + typeid(T).name() + "`");
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

protected:
    void notify_listeners(std::string_view event, const std::string& payload_json);
    // Drops the managed states. Concrete handles call it from their own destructor: a state's
    // teardown joins threads that may still emit through this handle, which must then be whole.
    void release_states();

private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::any> states_;
    std::mutex listener_mutex_;
    std::vector<Listener> listeners_;
};

// A handle with no window: events go to in-process listeners and are recorded, for tests and
// for work that runs without a page.
class HeadlessAppHandle : public AppHandle {
public:
    struct Emitted {
        std::string event;
        std::string payload_json;
    };
    ~HeadlessAppHandle() override;
    void emit(std::string_view event, std::string payload_json) override;
    void exit(int code) override;
    void restart() override;
    std::string version() const override { return "0.0.0"; }
    std::vector<Emitted> emitted() const;
    // The codes of exit requests so far (kRestartCode for restarts).
    std::vector<int> exit_requests() const;
    // Makes every later emit throw, to exercise callers' failure paths.
    void fail_emits(std::string message);

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> emitted_;
    std::vector<int> exit_requests_;
    std::string failure_;
};

}  // namespace vorneth::platform
