#pragma once
// The "mic" thread: switches the default capture device on and off, runs the streaming model on
// what the capture stream sends, and adds the notes it hears to the player for wait mode.
// `MicHub` is the way in.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "core/player/engine.h"
#include "platform/audio/device.h"
#include "platform/shell/app_handle.h"
#include "transcribe/listen.h"

namespace vorneth::mic {

struct MicStatus {
    std::optional<std::string> device;
    std::optional<std::string> error;
    bool on = false;
};

// {"on", "device", "error"} in that order, as "mic_state" answers it.
nlohmann::ordered_json mic_status_json(const MicStatus& status);

class MicStatusCell {
public:
    MicStatus snapshot() const;
    void set(MicStatus status);

private:
    mutable std::mutex mutex_;
    MicStatus status_;
};

// What travels on the "mic" thread's channel. The captured sound itself takes the sample ring,
// so the capture thread never allocates.
struct SetOn {
    bool on;
};
struct StreamError {
    std::string text;
};
using MicMessage = std::variant<SetOn, StreamError>;

struct MicHub {
    Sender<MicMessage> commands;
    std::shared_ptr<MicStatusCell> status;

    // A failed send (the thread has ended) is ignored: the status stays as it was.
    void set_on(bool on) const;
    MicStatus snapshot() const { return status->snapshot(); }
};

// The streaming model behind a seam, so tests can watch what reaches it.
struct StreamingModel {
    std::function<std::unique_ptr<StreamingState>(const std::filesystem::path& models_dir)> open;
    std::function<std::vector<StreamEvent>(StreamingState&, std::span<const float>)> step;
};
StreamingModel real_streaming_model();

struct MicEnvironment {
    std::shared_ptr<platform::audio::Host> host;
    StreamingModel model = real_streaming_model();
    std::function<MonotonicInstant()> now = [] { return std::chrono::steady_clock::now(); };
};

// Body of the "mic" thread; `self` is a sender of its own channel for the stream's error callback.
void mic_thread_main(platform::AppHandle& app, Receiver<MicMessage> messages, Sender<MicMessage> self,
                     std::filesystem::path models_dir, std::shared_ptr<Player> player,
                     std::shared_ptr<MicStatusCell> status, MicEnvironment environment);

// An onset of `pitch` heard at `now`: ignored while the player sounds it itself, otherwise added
// to the heard notes for wait mode. Returns whether it was accepted.
bool accept_onset(Player& player, std::uint8_t pitch, MonotonicInstant now);

// Starts the "mic" thread on the ALSA capture device; the fatal error "spawn mic thread" when it
// cannot be started.
std::shared_ptr<MicHub> start_mic(platform::AppHandle& app, std::filesystem::path models_dir,
                                  std::shared_ptr<Player> player);

}  // namespace vorneth::mic
