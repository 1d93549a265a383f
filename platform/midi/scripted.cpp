/*
 * Plays the MIDI layer from state that a test sets. Backends and connections hold a reference to
 * one ScriptedMidi, which must outlive them, and its mutex guards the state they share. An open
 * connection registers the address of its callback there, which is how send() reaches it, and
 * removes it on destruction. Change callbacks are run with the mutex released.
 */
#include "platform/midi/scripted.h"

#include <algorithm>

#include "base/error.h"

namespace vorneth::platform::midi {

class ScriptedConnection : public InputConnection {
public:
    ScriptedConnection(ScriptedMidi& script, std::string name, MessageCallback callback)
        : script_(script), name_(std::move(name)), callback_(std::move(callback)) {
        std::lock_guard lock(script_.mutex_);
        script_.open_.emplace(name_, &callback_);
        script_.opened_.push_back(name_);
        script_.connections_changed_.notify_all();
    }
    ~ScriptedConnection() override {
        // send() holds this mutex while it delivers, so closing waits for a delivery under way and
        // none follows.
        std::lock_guard lock(script_.mutex_);
        // Matched by callback address, not name: with two connections open on "Piano", just this
        // one's entry goes.
        for (auto it = script_.open_.begin(); it != script_.open_.end(); ++it)
            if (it->second == &callback_) {
                script_.open_.erase(it);
                break;
            }
        script_.connections_changed_.notify_all();
    }

private:
    ScriptedMidi& script_;
    std::string name_;
    MessageCallback callback_;
};

class ScriptedBackend : public MidiBackend {
public:
    explicit ScriptedBackend(ScriptedMidi& script) : script_(script) {}

    std::vector<std::optional<std::string>> port_names() override {
        std::unique_lock lock(script_.mutex_);
        // Waiting releases the mutex, so the test can still change ports or release the scan
        // meanwhile.
        script_.unblocked_.wait(lock, [&] { return !script_.blocked_; });
        return script_.ports_;
    }

    std::unique_ptr<InputConnection> open(const std::string& name, MessageCallback callback) override {
        {
            // The block ends the lock before the connection is made, as its constructor takes the
            // same mutex.
            std::lock_guard lock(script_.mutex_);
            // A nullopt port never equals a name, so it cannot be opened. An absent port reports
            // this error even if a failure is scripted for it.
            if (std::find(script_.ports_.begin(), script_.ports_.end(), std::optional(name)) == script_.ports_.end())
                throw Error("invalid port");
            if (auto it = script_.failures_.find(name); it != script_.failures_.end()) throw Error(it->second);
        }
        return std::make_unique<ScriptedConnection>(script_, name, std::move(callback));
    }

    bool watch_ports(std::function<void()> changed) override {
        std::lock_guard lock(script_.mutex_);
        if (!script_.announcing_) return false;
        // The first callback stays while the watch lasts; a later call answers true and drops its
        // own.
        if (!script_.announce_) script_.announce_ = std::move(changed);
        return true;
    }

private:
    ScriptedMidi& script_;
};

// Replaces the list only: connections to a port no longer listed stay open and still receive from
// send().
void ScriptedMidi::set_ports(std::vector<std::optional<std::string>> names) {
    std::function<void()> announce;
    {
        std::lock_guard lock(mutex_);
        ports_ = std::move(names);
        // Copied under the lock and called after it, because the callback may list the ports,
        // which locks the mutex again.
        announce = announce_;
    }
    if (announce) announce();
}

void ScriptedMidi::announce_changes() {
    std::lock_guard lock(mutex_);
    announcing_ = true;
}

void ScriptedMidi::stop_announcing() {
    std::function<void()> last;
    {
        std::lock_guard lock(mutex_);
        announcing_ = false;
        // Leaves `announce_` empty, so the callback gets this one last call and later port changes
        // are silent.
        last.swap(announce_);
    }
    if (last) last();
}

bool ScriptedMidi::wait_for_open_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Waits for the exact number: with 2 open, waiting for 1 lasts until one closes.
    return connections_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_.size() == count; });
}

void ScriptedMidi::fail_open(const std::string& name, std::string text) {
    std::lock_guard lock(mutex_);
    if (text.empty())
        failures_.erase(name);
    else
        failures_[name] = std::move(text);
}

bool ScriptedMidi::send(const std::string& name, std::vector<std::uint8_t> bytes) {
    // Held during the callback, which therefore must not call the script or close its connection.
    // If several connections share the name, one gets the message.
    std::lock_guard lock(mutex_);
    auto it = open_.find(name);
    if (it == open_.end()) return false;
    (*it->second)(0.0, bytes);
    return true;
}

std::vector<std::string> ScriptedMidi::opened() const {
    std::lock_guard lock(mutex_);
    // Closing removes nothing here: opening "Piano", closing it and opening it again lists it
    // twice.
    return opened_;
}

std::size_t ScriptedMidi::open_count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void ScriptedMidi::block_scans() {
    std::lock_guard lock(mutex_);
    blocked_ = true;
}

void ScriptedMidi::release_scans() {
    {
        std::lock_guard lock(mutex_);
        blocked_ = false;
    }
    unblocked_.notify_all();
}

std::unique_ptr<MidiBackend> ScriptedMidi::backend() { return std::make_unique<ScriptedBackend>(*this); }

}  // namespace vorneth::platform::midi
