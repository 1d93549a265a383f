/*
 * Plays and captures float audio through ALSA with one thread per stream. The host probes whether
 * the default PCM opens and hands out a device object that holds no handle; each query or build
 * opens its own. Building a stream goes through `configure`, and the resulting PCM moves into an
 * `AlsaStream`, whose thread loops over the virtual `period()` to carry samples between the PCM
 * and the caller's callback. Stop and pause requests reach that thread through flags and one
 * condition variable. Failures while building a stream are thrown, while those on its thread go to
 * the error callback.
 */
#include "platform/audio/alsa.h"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/thread.h"

namespace vorneth::platform::audio {

namespace {

constexpr const char* kDeviceName = "default";
constexpr std::uint32_t kPreferredRate = 48000;
constexpr unsigned kPreferredChannels = 2;
constexpr unsigned kPeriodsPerSecond = 100;  // 10 ms periods
constexpr unsigned kPeriodsPerBuffer = 4;
constexpr int kWaitMs = 50;  // how long a stopping stream may take to notice

[[noreturn]] void throw_alsa(const char* what, int code) {
    throw Error(fmt::format("{}: {}", what, snd_strerror(code)));
}

// ALSA calls return negative codes on failure, so zero and positive results count as success.
void check(const char* what, int code) {
    if (code < 0) throw_alsa(what, code);
}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};

// Non-blocking mode makes a busy device fail here instead of holding up the caller, and lets a
// read return at once when there is no data. The handle is wrapped only after the check, as a
// failed open leaves nothing to close.
PcmPtr open_pcm(snd_pcm_stream_t direction) {
    snd_pcm_t* pcm = nullptr;
    check("open default device", snd_pcm_open(&pcm, kDeviceName, direction, SND_PCM_NONBLOCK));
    return PcmPtr(pcm);
}

// Starts from all the PCM can do and narrows it to interleaved little-endian floats, the layout
// the callbacks work with. The device itself is not set up until `configure` installs the
// parameters.
std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> float_params(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* raw = nullptr;
    check("hw params", snd_pcm_hw_params_malloc(&raw));
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> params(raw);
    check("hw params", snd_pcm_hw_params_any(pcm, raw));
    check("interleaved access", snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED));
    check("32-bit float samples", snd_pcm_hw_params_set_format(pcm, raw, SND_PCM_FORMAT_FLOAT_LE));
    return params;
}

// Opens the device only to ask, and closes it on return. The `near` calls overwrite `rate` and
// `channels` with the closest supported values, so a device fixed at 44100 Hz yields 44100 and not
// an error.
StreamConfig preferred_config(snd_pcm_stream_t direction) {
    PcmPtr pcm = open_pcm(direction);
    auto params = float_params(pcm.get());
    unsigned rate = kPreferredRate;
    check("sample rate", snd_pcm_hw_params_set_rate_near(pcm.get(), params.get(), &rate, nullptr));
    unsigned channels = kPreferredChannels;
    check("channel count", snd_pcm_hw_params_set_channels_near(pcm.get(), params.get(), &channels));
    return StreamConfig{rate, static_cast<std::uint16_t>(channels)};
}

struct Configured {
    PcmPtr pcm;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
};

Configured configure(snd_pcm_stream_t direction, const StreamConfig& config) {
    Configured out{open_pcm(direction)};
    snd_pcm_t* pcm = out.pcm.get();
    auto params = float_params(pcm);
    // Exact values here, unlike in `preferred_config`: the callback works at this very rate and
    // channel count, so a device that cannot match them must throw.
    check("sample rate", snd_pcm_hw_params_set_rate(pcm, params.get(), config.sample_rate, 0));
    check("channel count", snd_pcm_hw_params_set_channels(pcm, params.get(), config.channels));
    // At 48000 Hz this asks for 480 frames, then for a buffer of 1920 frames, or 40 ms. The device
    // may adjust the period, and the buffer request follows the adjusted value.
    snd_pcm_uframes_t period = config.sample_rate / kPeriodsPerSecond;
    check("period size", snd_pcm_hw_params_set_period_size_near(pcm, params.get(), &period, nullptr));
    snd_pcm_uframes_t buffer = period * kPeriodsPerBuffer;
    check("buffer size", snd_pcm_hw_params_set_buffer_size_near(pcm, params.get(), &buffer));
    check("hw params", snd_pcm_hw_params(pcm, params.get()));
    // Read back after installation, because the streams size their sample buffers and pace their
    // periods by what the device really uses.
    check("hw params", snd_pcm_hw_params_get_period_size(params.get(), &out.period, nullptr));
    check("hw params", snd_pcm_hw_params_get_buffer_size(params.get(), &out.buffer));
    check("prepare", snd_pcm_prepare(pcm));
    return out;
}

// The stream's thread runs `period()` until stopped or until it reports a failure; a failure
// reaches the error callback once and ends the thread. A pause parks the thread on a condition
// variable with the device dropped (stopped, its queue discarded) but configured, so resuming is a
// prepare rather than a reopen.
class AlsaStream : public Stream {
public:
    AlsaStream(Configured device, std::uint16_t channels, ErrorCallback error, const char* thread_name)
        : device_(std::move(device)), channels_(channels), error_(std::move(error)), thread_name_(thread_name) {}
    ~AlsaStream() override { stop(); }

    void play() override {
        if (thread_) return;
        {
            // Cleared before the thread exists, so that a `pause` right after `play` waits for the
            // new thread to park instead of believing the old value.
            std::lock_guard lock(mutex_);
            parked_ = false;
        }
        thread_.emplace(spawn_thread(thread_name_, [this] { run(); }));
    }

    // Blocks until the thread has finished its current period or wait and parked. Before `play`,
    // or once the thread has ended, `parked_` is already true and this returns at once. The data
    // callback must not call it, as the thread would then wait for itself.
    void pause() override {
        std::unique_lock lock(mutex_);
        paused_ = true;
        settled_.wait(lock, [&] { return parked_; });
    }

    void resume() override {
        {
            std::lock_guard lock(mutex_);
            paused_ = false;
        }
        // Pausing callers and the parked thread share this condition variable, so all are woken
        // and each tests its own condition.
        settled_.notify_all();
    }

protected:
    // Ends the thread; subclasses call it first in their destructors, before the members the
    // thread uses go away.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so that a parked thread cannot miss the notification between
            // testing its condition and falling asleep.
            stop_.store(true);
        }
        settled_.notify_all();
        if (thread_) thread_->join();
        // An empty `thread_` lets `stop` run twice, as it does when the subclass destructor and
        // then the base destructor call it.
        thread_.reset();
        snd_pcm_drop(device_.pcm.get());
    }

    // One period; returns false after an unrecoverable failure (already reported).
    virtual bool period() = 0;
    // Readies the dropped device for periods again; false after a failure (already reported).
    virtual bool restart() {
        // Output needs no more than this, since the next periods fill the queue anew; capture adds
        // a start in its override.
        const int prepared = snd_pcm_prepare(pcm());
        if (prepared < 0) return recover_or_fail("prepare", prepared);
        return true;
    }

    snd_pcm_t* pcm() const { return device_.pcm.get(); }
    snd_pcm_uframes_t period_frames() const { return device_.period; }
    snd_pcm_uframes_t buffer_frames() const { return device_.buffer; }
    std::uint16_t channels() const { return channels_; }

    // Recovers from over- and underruns and suspends; anything else is reported and stops.
    bool recover_or_fail(const char* what, long code) {
        // ALSA handles an interrupted call, -EPIPE (over- or underrun) and -ESTRPIPE (suspend),
        // and hands other codes back as failures. The 1 keeps it from printing. After a recovery
        // the loop begins a new period; the failed transfer is not repeated.
        if (snd_pcm_recover(pcm(), static_cast<int>(code), 1) >= 0) return true;
        error_(fmt::format("{}: {}", what, snd_strerror(static_cast<int>(code))));
        return false;
    }
    // Waits for the device; false when the stream should stop.
    bool wait_ready() {
        // A timeout returns 0 and counts as success: the loop in `run` then looks at the stop and
        // pause flags before it tries the device again.
        const int ready = snd_pcm_wait(pcm(), kWaitMs);
        if (ready < 0) return recover_or_fail("wait", ready);
        return true;
    }
    // Relaxed order is enough, since the flag publishes no other data and `stop` joins the thread
    // before teardown goes on.
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }

private:
    void run() {
        while (!stopping()) {
            // Pauses are noticed only between periods, so a running callback always finishes
            // first.
            const bool going_on = pause_requested() ? sit_out_pause() : period();
            if (!going_on) break;
        }
        std::lock_guard lock(mutex_);
        // Reached after a failure too. Without it, a later `pause` would wait forever for a thread
        // that has ended.
        parked_ = true;
        settled_.notify_all();
    }

    bool pause_requested() {
        std::lock_guard lock(mutex_);
        return paused_;
    }

    // False when the stream stops meanwhile or the device cannot be readied again.
    bool sit_out_pause() {
        // Dropped before the thread reports itself parked, so the queued sound is already gone
        // when `pause` returns.
        snd_pcm_drop(pcm());
        {
            std::unique_lock lock(mutex_);
            parked_ = true;
            settled_.notify_all();
            settled_.wait(lock, [&] { return !paused_ || stopping(); });
            // Cleared under the same lock that saw the pause end. A new `pause` therefore either
            // keeps the thread waiting here or waits until it parks again.
            parked_ = false;
        }
        return !stopping() && restart();
    }

    Configured device_;
    std::uint16_t channels_;
    ErrorCallback error_;
    const char* thread_name_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable settled_;  // a pause was asked for or ended, or the thread parked
    bool paused_ = false;
    bool parked_ = true;  // the callback is not running and will not run until resumed or played
    std::optional<NamedThread> thread_;
};

class AlsaOutputStream : public AlsaStream {
public:
    AlsaOutputStream(Configured device, std::uint16_t channels, OutputCallback data, ErrorCallback error)
        : AlsaStream(std::move(device), channels, std::move(error), "alsa-output"), data_(std::move(data)) {
        // Holds the whole device buffer, because `period` may fill all the free space in one go.
        buffer_.resize(buffer_frames() * channels);
    }
    ~AlsaOutputStream() override { stop(); }

private:
    bool period() override {
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm());
        if (avail < 0) return recover_or_fail("available frames", avail);
        // With a 480-frame period and a 1920-frame buffer, 300 free frames mean waiting, while an
        // empty queue leads to one callback for all 1920 frames.
        if (static_cast<snd_pcm_uframes_t>(avail) < period_frames()) return wait_ready();
        // The clamp keeps the span within `buffer_` if ALSA reports more free frames than the
        // buffer holds.
        const std::size_t frames = std::min<std::size_t>(static_cast<std::size_t>(avail), buffer_frames());
        const std::span<float> out(buffer_.data(), frames * channels());
        data_(out, frames);
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm(), buffer_.data(), frames);
        if (written < 0) return recover_or_fail("write", written);
        return true;
    }

    OutputCallback data_;
    std::vector<float> buffer_;
};

class AlsaInputStream : public AlsaStream {
public:
    AlsaInputStream(Configured device, std::uint16_t channels, InputCallback data, ErrorCallback error)
        : AlsaStream(std::move(device), channels, std::move(error), "alsa-input"), data_(std::move(data)) {
        buffer_.resize(period_frames() * channels);
    }
    ~AlsaInputStream() override { stop(); }

    void play() override {
        // Started on the caller's thread, so a refusal is thrown from `play` and no stream thread
        // is spawned.
        const int started = snd_pcm_start(pcm());
        if (started < 0) throw_alsa("start", started);
        AlsaStream::play();
    }

private:
    // The drop ended the capture, so it is started again as in `play`. This runs on the stream's
    // thread, where a failure is reported and not thrown.
    bool restart() override {
        if (!AlsaStream::restart()) return false;
        const int started = snd_pcm_start(pcm());
        if (started < 0) return recover_or_fail("start", started);
        return true;
    }

    bool period() override {
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm(), buffer_.data(), period_frames());
        // On a non-blocking device this only means that nothing has been captured yet.
        if (got == -EAGAIN) return wait_ready();
        if (got < 0) return recover_or_fail("read", got);
        // A read may return fewer frames than asked for, so the callback gets the count that
        // really arrived.
        const auto frames = static_cast<std::size_t>(got);
        data_(std::span<const float>(buffer_.data(), frames * channels()), frames);
        return true;
    }

    InputCallback data_;
    std::vector<float> buffer_;
};

// The description ALSA's configuration gives "default" (its first line), else the long name of
// the sound card behind it, else the PCM's own name (a plugin with no card, such as the file plugin).
std::string hint_description() {
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return {};
    std::string description;
    // The list ends with a null pointer. The search stops early once a matching entry has given a
    // non-empty description.
    for (void** hint = hints; *hint && description.empty(); ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* desc = snd_device_name_get_hint(*hint, "DESC");
        if (name && desc && std::string_view(name) == kDeviceName) {
            description = desc;
            description = description.substr(0, description.find('\n'));
        }
        // ALSA allocates these strings for the caller. Either may be null, which `free` accepts.
        std::free(name);
        std::free(desc);
    }
    snd_device_name_free_hint(hints);
    return description;
}

std::string device_name(snd_pcm_stream_t direction) {
    if (auto description = hint_description(); !description.empty()) return description;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, kDeviceName, direction, SND_PCM_NONBLOCK) < 0) return kDeviceName;
    // Closes the PCM on each of the returns below.
    PcmPtr owned(pcm);
    snd_pcm_info_t* info = nullptr;
    if (snd_pcm_info_malloc(&info) < 0) return kDeviceName;
    std::string name = kDeviceName;
    char* card_name = nullptr;
    // A negative card number means that no sound card is behind the PCM. `card_name` is freed only
    // in this branch, where the last call has succeeded and allocated it.
    if (snd_pcm_info(pcm, info) == 0 && snd_pcm_info_get_card(info) >= 0 &&
        snd_card_get_longname(snd_pcm_info_get_card(info), &card_name) == 0) {
        name = card_name;
        std::free(card_name);
    }
    snd_pcm_info_free(info);
    return name;
}

class AlsaOutputDevice : public OutputDevice {
public:
    std::string name() const override { return device_name(SND_PCM_STREAM_PLAYBACK); }
    StreamConfig default_output_config() override { return preferred_config(SND_PCM_STREAM_PLAYBACK); }
    std::unique_ptr<Stream> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                ErrorCallback error) override {
        return std::make_unique<AlsaOutputStream>(configure(SND_PCM_STREAM_PLAYBACK, config), config.channels,
                                                  std::move(data), std::move(error));
    }
};

class AlsaInputDevice : public InputDevice {
public:
    std::string name() const override { return device_name(SND_PCM_STREAM_CAPTURE); }
    StreamConfig default_input_config() override { return preferred_config(SND_PCM_STREAM_CAPTURE); }
    std::unique_ptr<Stream> build_input_stream(const StreamConfig& config, InputCallback data,
                                               ErrorCallback error) override {
        return std::make_unique<AlsaInputStream>(configure(SND_PCM_STREAM_CAPTURE, config), config.channels,
                                                 std::move(data), std::move(error));
    }
};

// A device that cannot even be opened counts as absent.
bool can_open(snd_pcm_stream_t direction) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, kDeviceName, direction, SND_PCM_NONBLOCK) < 0) return false;
    // Closed at once, so the probe does not hold the device when a stream is built later.
    snd_pcm_close(pcm);
    return true;
}

class AlsaHost : public Host {
public:
    std::unique_ptr<OutputDevice> default_output_device() override {
        if (!can_open(SND_PCM_STREAM_PLAYBACK)) return nullptr;
        return std::make_unique<AlsaOutputDevice>();
    }
    std::unique_ptr<InputDevice> default_input_device() override {
        if (!can_open(SND_PCM_STREAM_CAPTURE)) return nullptr;
        return std::make_unique<AlsaInputDevice>();
    }
};

// The variadic signature is the one ALSA's handler type requires.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void silence_alsa_library_messages() {
    // The handler applies to the whole process, so installing it once is enough. Concurrent first
    // callers wait until it is in place.
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(&ignore_alsa_message); });
}

std::shared_ptr<Host> alsa_host() {
    // Comes before the host can open anything, so that failed probes in `can_open` stay quiet.
    silence_alsa_library_messages();
    return std::make_shared<AlsaHost>();
}

}  // namespace vorneth::platform::audio
