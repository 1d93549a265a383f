#pragma once
// Audio devices: the default output and input of the system, 32-bit float interleaved
// samples, one callback per device period on the stream's own thread. A stream can be paused
// and resumed, and stops when it is dropped. Backends: ALSA's default devices, and an offline
// host that renders periods only when a test asks for them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vorneth::platform::audio {

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Fills `interleaved` (frames × channels floats) for one period.
using OutputCallback = std::function<void(std::span<float> interleaved, std::size_t frames)>;
// Receives one period of captured frames.
using InputCallback = std::function<void(std::span<const float> interleaved, std::size_t frames)>;
// A failure of the running stream; the stream has stopped calling back when this is called.
using ErrorCallback = std::function<void(const std::string& message)>;

class Stream {
public:
    virtual ~Stream() = default;
    // Starts the periods. Throws Error.
    virtual void play() = 0;
    // Stops asking for periods while keeping the device open and set up, so that a program with
    // nothing to play does not wake for every period. Once this returns the callback is not called
    // until `resume`; an output drops what it had queued. Either may be called again and again.
    virtual void pause() = 0;
    // Takes up the periods again after `pause`, the first one at once. A device that refuses
    // reaches the error callback, as a failing period does.
    virtual void resume() = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    virtual std::string name() const = 0;
    // The rate and channel count the device prefers. Throws Error.
    virtual StreamConfig default_output_config() = 0;
    // Throws Error; the stream is silent until `play`.
    virtual std::unique_ptr<Stream> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                        ErrorCallback error) = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual std::string name() const = 0;
    virtual StreamConfig default_input_config() = 0;
    virtual std::unique_ptr<Stream> build_input_stream(const StreamConfig& config, InputCallback data,
                                                       ErrorCallback error) = 0;
};

class Host {
public:
    virtual ~Host() = default;
    // nullptr when the system has no such device (or it cannot be opened now).
    virtual std::unique_ptr<OutputDevice> default_output_device() = 0;
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

}  // namespace vorneth::platform::audio
