#pragma once
// A MIDI backend whose ports a test scripts: plug, unplug, failing opens, and messages sent to
// whichever connection holds a port.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "platform/midi/midi.h"

namespace vorneth::platform::midi {

class ScriptedMidi {
public:
    // The present ports in port order (a nullopt name cannot be read).
    void set_ports(std::vector<std::optional<std::string>> names);
    // Opening `name` fails with `text` until cleared with an empty text.
    void fail_open(const std::string& name, std::string text);
    // Delivers `bytes` to the open connection of `name`; false when none is open.
    bool send(const std::string& name, std::vector<std::uint8_t> bytes);
    // The names opened so far, in opening order, and how many connections are open now.
    std::vector<std::string> opened() const;
    std::size_t open_count() const;
    // From now on the backend watches the ports and every `set_ports` announces a change; the
    // announcements stop, as a failed watch does, with `stop_announcing`.
    void announce_changes();
    void stop_announcing();
    // Waits up to 10 s until `count` connections are open; whether they are.
    bool wait_for_open_count(std::size_t count);
    // Blocks every later scan until released (to test answer time limits).
    void block_scans();
    void release_scans();

    std::unique_ptr<MidiBackend> backend();

private:
    friend class ScriptedBackend;
    friend class ScriptedConnection;
    mutable std::mutex mutex_;
    std::condition_variable unblocked_;
    std::condition_variable connections_changed_;
    bool blocked_ = false;
    bool announcing_ = false;
    std::function<void()> announce_;
    std::vector<std::optional<std::string>> ports_;
    std::map<std::string, std::string> failures_;
    std::multimap<std::string, MessageCallback*> open_;
    std::vector<std::string> opened_;
};

}  // namespace vorneth::platform::midi
