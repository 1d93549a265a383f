#pragma once
// A host without hardware: its output stream renders a period only when the test pulls one,
// its input stream hears only what the test feeds, and device absence and failures can be
// switched on, so the code above runs its real paths without a sound card.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/device.h"

namespace vorneth::platform::audio {

class OfflineHost : public Host {
public:
    OfflineHost(StreamConfig config, std::size_t period_frames);
    ~OfflineHost() override;

    std::unique_ptr<OutputDevice> default_output_device() override;
    std::unique_ptr<InputDevice> default_input_device() override;

    // What the next device lookups and builds see.
    void set_present(bool present);
    void fail_config(std::optional<std::string> message);
    void fail_build(std::optional<std::string> message);
    void set_period_frames(std::size_t frames);

    // Runs `periods` periods of the playing output stream; interleaved samples, empty when no
    // output stream plays. A paused stream renders too: tests that drive the periods need not
    // wait for whoever resumes it.
    std::vector<float> pull(std::size_t periods);
    // Hands interleaved samples to the playing input stream, one period at a time; false when
    // none plays.
    bool feed(const std::vector<float>& interleaved);
    // Reports a device failure to the playing output stream, which then stops.
    void break_output(const std::string& message);

    bool output_playing() const;
    bool output_paused() const;
    std::size_t output_streams_built() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vorneth::platform::audio
