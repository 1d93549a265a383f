/*
 * Implements listener notification, window lookup by label and the release of managed state, plus
 * a headless handle that records what it is asked to do. A headless emit is recorded first and
 * then passes through notify_listeners; exit and restart only add a code to a list. Locks are
 * released before listeners or state destructors run.
 */
#include "platform/shell/app_handle.h"

namespace vorneth::platform {

void AppHandle::listen(Listener listener) {
    std::lock_guard lock(listener_mutex_);
    listeners_.push_back(std::move(listener));
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
    for (auto& window : windows()) {
        if (window->label() == label) return window;
    }
    return nullptr;
}

std::shared_ptr<Window> AppHandle::create_window(const WindowSettings& settings) {
    throw Error("window " + settings.label + ": this shell has no windows");
}

void AppHandle::notify_listeners(std::string_view event, const std::string& payload_json) {
    // Working on a copy lets a listener call listen or emit without deadlocking; a listener added
    // meanwhile first hears the next event.
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(listener_mutex_);
        listeners = listeners_;
    }
    for (auto& listener : listeners) listener(event, payload_json);
}

void AppHandle::release_states() {
    std::unordered_map<std::type_index, std::any> states;
    {
        std::lock_guard lock(state_mutex_);
        states.swap(states_);
    }
    // Destroyed here, outside the lock: their teardown may call back into this handle.
}

HeadlessAppHandle::~HeadlessAppHandle() { release_states(); }

void HeadlessAppHandle::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lock(mutex_);
        // A set failure throws before the event is recorded or a listener hears of it.
        if (!failure_.empty()) throw Error(failure_);
        emitted_.push_back({std::string(event), payload_json});
    }
    notify_listeners(event, payload_json);
}

void HeadlessAppHandle::exit(int code) {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
}

void HeadlessAppHandle::restart() { exit(kRestartCode); }

std::vector<int> HeadlessAppHandle::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
}

std::vector<HeadlessAppHandle::Emitted> HeadlessAppHandle::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

// An empty message makes emits succeed again.
void HeadlessAppHandle::fail_emits(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

}  // namespace vorneth::platform
