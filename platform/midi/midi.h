#pragma once
// MIDI input ports: the present ports' names, and opening one so that its messages reach a
// callback on the layer's own thread. System-exclusive, timing and active-sensing messages are
// filtered out by the layer, and the layer may announce port changes. Backends: RtMidi over the
// ALSA sequencer, and a scripted one for tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorneth::platform::midi {

// One whole message as its bytes; the timestamp is the layer's, in seconds.
using MessageCallback = std::function<void(double timestamp, std::span<const std::uint8_t> bytes)>;

// An open port; closing it (dropping the object) stops the callbacks before it returns.
class InputConnection {
public:
    virtual ~InputConnection() = default;
};

class MidiBackend {
public:
    virtual ~MidiBackend() = default;
    // The present input ports in port order; nullopt for a port whose name cannot be read.
    virtual std::vector<std::optional<std::string>> port_names() = 0;
    // Opens the first present port named `name`. Throws Error with the layer's text ("invalid
    // port" when no such port is present any more).
    virtual std::unique_ptr<InputConnection> open(const std::string& name, MessageCallback callback) = 0;
    // Follows the layer's announcements of ports coming, going or changing (or, where the last
    // `port_names` found no layer, the layer's arrival), unless it already does: `changed` is
    // called on a thread of the backend's after each burst of them, and once more when the watch
    // ends by itself. Answers whether a watch runs; without one, ports must be listed again from
    // time to time.
    virtual bool watch_ports(std::function<void()> changed) = 0;
};

// RtMidi with the ALSA sequencer. Without a sequencer (no snd-seq) it reports no ports, quietly,
// and tries again at the next call.
std::unique_ptr<MidiBackend> rtmidi_backend();

}  // namespace vorneth::platform::midi
