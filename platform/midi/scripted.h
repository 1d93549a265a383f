#pragma once
// A MIDI backend whose ports a test scripts: plug, unplug, failing opens, and messages sent to
// whichever connection holds a port.
#include <condition_variable>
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
    // Blocks every later scan until released (to test answer time limits).
    void block_scans();
    void release_scans();

    std::unique_ptr<MidiBackend> backend();

private:
    friend class ScriptedBackend;
    friend class ScriptedConnection;
    mutable std::mutex mutex_;
    std::condition_variable unblocked_;
    bool blocked_ = false;
    std::vector<std::optional<std::string>> ports_;
    std::map<std::string, std::string> failures_;
    std::multimap<std::string, MessageCallback*> open_;
    std::vector<std::string> opened_;
};

}  // namespace vorneth::platform::midi
