/*
 * Simulates audio devices without a thread or clock: callbacks run on the thread that calls
 * `pull`, `feed` or `break_output`. The host, its devices and their streams share one `State`,
 * which lives as long as the last of them. Building a stream stores a pointer to its record there,
 * and the host reaches the callbacks through that pointer. Failures set on the host are thrown by
 * the devices when a config is asked for or a stream is built.
 */
#include "platform/audio/offline.h"

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "base/error.h"

namespace vorneth::platform::audio {

struct OfflineHost::State {
    // It is not recursive, so a callback must not call the host or its own stream. It is mutable
    // so that the helpers taking a const `State` can lock it.
    mutable std::mutex mutex;  // held while a period runs, so dropping a stream waits for it
    StreamConfig config;
    std::size_t period_frames = 0;
    bool present = true;
    // While set, asking either device for its default config throws this text; an empty optional
    // ends the failure. `build_failure` does the same for building streams.
    std::optional<std::string> config_failure;
    std::optional<std::string> build_failure;
    // Counts output streams ever built and does not go down when one is dropped.
    std::size_t outputs_built = 0;

    struct Output {
        StreamConfig config;
        OutputCallback data;
        ErrorCallback error;
        // Kept apart from `paused`, so a pause leaves it set and `resume` needs no second `play`.
        bool playing = false;
        bool paused = false;
    };
    struct Input {
        StreamConfig config;
        InputCallback data;
        ErrorCallback error;
        bool playing = false;
        bool paused = false;
    };
    // The newest stream of each direction is the one the "device" serves.
    Output* output = nullptr;
    Input* input = nullptr;
};

namespace {

using State = OfflineHost::State;

// A stream of either direction: while it lives it is the one its direction's "device" serves.
template <typename Record, Record* State::*slot>
class OfflineStream : public Stream {
public:
    // `slot` is a pointer to a member of `State`, either `output` or `input`, so one class serves
    // both directions. The record is filled in field order, and both flags start false.
    template <typename Callback>
    OfflineStream(std::shared_ptr<State> state, StreamConfig config, Callback data, ErrorCallback error)
        : state_(std::move(state)), stream_{config, std::move(data), std::move(error)} {
        std::lock_guard lock(state_->mutex);
        (*state_).*slot = &stream_;
        if constexpr (std::is_same_v<Record, State::Output>) ++state_->outputs_built;
    }
    ~OfflineStream() override {
        std::lock_guard lock(state_->mutex);
        // A newer stream may hold the slot by now. If A is built and then B, dropping A leaves B
        // in place; dropping B empties the slot and does not bring A back.
        if ((*state_).*slot == &stream_) (*state_).*slot = nullptr;
    }
    void play() override {
        std::lock_guard lock(state_->mutex);
        stream_.playing = true;
    }
    void pause() override {
        std::lock_guard lock(state_->mutex);
        stream_.paused = true;
    }
    void resume() override {
        std::lock_guard lock(state_->mutex);
        stream_.paused = false;
    }

private:
    std::shared_ptr<State> state_;
    Record stream_;
};

using OfflineOutputStream = OfflineStream<State::Output, &State::output>;
using OfflineInputStream = OfflineStream<State::Input, &State::input>;

StreamConfig checked_config(const State& state) {
    std::lock_guard lock(state.mutex);
    if (state.config_failure) throw Error(*state.config_failure);
    return state.config;
}

void check_build(const State& state) {
    std::lock_guard lock(state.mutex);
    if (state.build_failure) throw Error(*state.build_failure);
}

class OfflineOutputDevice : public OutputDevice {
public:
    explicit OfflineOutputDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::string name() const override { return "offline"; }
    StreamConfig default_output_config() override { return checked_config(*state_); }
    std::unique_ptr<Stream> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                ErrorCallback error) override {
        // Comes before the stream is constructed, so a failed build neither takes the slot nor
        // raises `outputs_built`.
        check_build(*state_);
        return std::make_unique<OfflineOutputStream>(state_, config, std::move(data), std::move(error));
    }

private:
    std::shared_ptr<State> state_;
};

class OfflineInputDevice : public InputDevice {
public:
    explicit OfflineInputDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::string name() const override { return "offline"; }
    StreamConfig default_input_config() override { return checked_config(*state_); }
    std::unique_ptr<Stream> build_input_stream(const StreamConfig& config, InputCallback data,
                                               ErrorCallback error) override {
        check_build(*state_);
        return std::make_unique<OfflineInputStream>(state_, config, std::move(data), std::move(error));
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

OfflineHost::OfflineHost(StreamConfig config, std::size_t period_frames) : state_(std::make_shared<State>()) {
    state_->config = config;
    state_->period_frames = period_frames;
}

OfflineHost::~OfflineHost() = default;

std::unique_ptr<OutputDevice> OfflineHost::default_output_device() {
    std::lock_guard lock(state_->mutex);
    // Presence is tested only when a device is asked for; devices and streams handed out earlier
    // go on working.
    if (!state_->present) return nullptr;
    return std::make_unique<OfflineOutputDevice>(state_);
}

std::unique_ptr<InputDevice> OfflineHost::default_input_device() {
    std::lock_guard lock(state_->mutex);
    if (!state_->present) return nullptr;
    return std::make_unique<OfflineInputDevice>(state_);
}

void OfflineHost::set_present(bool present) {
    std::lock_guard lock(state_->mutex);
    state_->present = present;
}

void OfflineHost::fail_config(std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->config_failure = std::move(message);
}

void OfflineHost::fail_build(std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->build_failure = std::move(message);
}

void OfflineHost::set_period_frames(std::size_t frames) {
    std::lock_guard lock(state_->mutex);
    // `pull` and `feed` read the size once at their start, so a change applies from the next call.
    state_->period_frames = frames;
}

std::vector<float> OfflineHost::pull(std::size_t periods) {
    std::lock_guard lock(state_->mutex);
    State::Output* output = state_->output;
    if (output == nullptr || !output->playing) return {};
    const std::size_t frames = state_->period_frames;
    // The channel count comes from the config the stream was built with, which may differ from the
    // host's default.
    const std::size_t channels = output->config.channels;
    // Zero-filled, so samples the callback leaves alone come out as silence. Two periods of 480
    // stereo frames make 1920 floats, with the second period starting at index 960.
    std::vector<float> out(periods * frames * channels);
    for (std::size_t p = 0; p < periods; ++p) {
        output->data(std::span<float>(out.data() + p * frames * channels, frames * channels), frames);
    }
    return out;
}

bool OfflineHost::feed(const std::vector<float>& interleaved) {
    std::lock_guard lock(state_->mutex);
    State::Input* input = state_->input;
    if (input == nullptr || !input->playing) return false;
    const std::size_t channels = input->config.channels;
    const std::size_t step = state_->period_frames * channels;
    // Cuts the input into periods, the last of which may be short. With 480 stereo frames per
    // period, 2400 floats arrive as callbacks of 480, 480 and 240 frames. Empty input makes no
    // callback and still returns true.
    for (std::size_t start = 0; start < interleaved.size(); start += step) {
        const std::size_t count = std::min(step, interleaved.size() - start);
        input->data(std::span<const float>(interleaved.data() + start, count), count / channels);
    }
    return true;
}

void OfflineHost::break_output(const std::string& message) {
    std::lock_guard lock(state_->mutex);
    State::Output* output = state_->output;
    if (output == nullptr) return;
    // Cleared before the callback runs, so the stream has already stopped when the error is
    // reported. A later `play` on the same stream sets it again.
    output->playing = false;
    output->error(message);
}

bool OfflineHost::output_playing() const {
    std::lock_guard lock(state_->mutex);
    // With no output stream the answer is false. A paused stream still counts as playing, as
    // `pause` does not touch this flag.
    return state_->output != nullptr && state_->output->playing;
}

bool OfflineHost::output_paused() const {
    std::lock_guard lock(state_->mutex);
    return state_->output != nullptr && state_->output->paused;
}

std::size_t OfflineHost::output_streams_built() const {
    std::lock_guard lock(state_->mutex);
    return state_->outputs_built;
}

}  // namespace vorneth::platform::audio
