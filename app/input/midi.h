#pragma once
// The "midi" thread: keeps every MIDI input port open, rescanning whenever the MIDI layer
// announces a port change (every 2 s where it cannot), and turns note messages into key presses
// and releases of the player. `MidiHub` is the only way in.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "core/player/engine.h"
#include "platform/midi/midi.h"
#include "platform/shell/app_handle.h"

namespace vorneth::midi {

// A request for the names of the open inputs, answered on its own reply channel. One without a
// reply channel only asks for a scan (the ports changed).
struct MidiRequest {
    Sender<std::vector<std::string>> reply;
};

class MidiHub {
public:
    explicit MidiHub(Sender<MidiRequest> requests) : requests_(std::move(requests)) {}
    // The sorted names of the open inputs; empty when the thread does not answer within 1 s.
    std::vector<std::string> list_connected() const;

private:
    Sender<MidiRequest> requests_;
};

struct MidiThreadOptions {
    // Between scans while the layer announces no port changes.
    std::chrono::milliseconds scan_period{2000};
};

// Body of the "midi" thread; returns when every sender of `requests` is gone, after closing
// every connection.
void midi_thread_main(platform::AppHandle& app, Receiver<MidiRequest> requests, std::shared_ptr<Player> player,
                      std::unique_ptr<platform::midi::MidiBackend> backend, MidiThreadOptions options = {});

// What one message of the input `name` does to the player (on the MIDI layer's thread).
void midi_input_callback(const std::string& name, Player& player, std::span<const std::uint8_t> bytes);

// Starts the "midi" thread on the real MIDI layer; the fatal error "spawn midi thread" when it
// cannot be started.
std::shared_ptr<MidiHub> start_midi(platform::AppHandle& app, std::shared_ptr<Player> player);

}  // namespace vorneth::midi
