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

namespace vorneth::platform {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends `event` with its JSON payload text to every window and then to in-process
    // listeners. Throws Error when the event cannot be delivered.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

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
    void emit(std::string_view event, std::string payload_json) override;
    std::vector<Emitted> emitted() const;
    // Makes every later emit throw, to exercise callers' failure paths.
    void fail_emits(std::string message);

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> emitted_;
    std::string failure_;
};

}  // namespace vorneth::platform
