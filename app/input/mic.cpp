/*
 * A single worker on the "mic" thread serves two sources in turn: messages that switch the
 * microphone or report a stream error, and sound the capture thread left in the ring. Sound goes
 * from the ring through the model's step to accept_onset, which hands accepted notes to the
 * player. Starting and stopping write the outcome to a status cell that other threads read under
 * its mutex, then announce the change.
 */
#include "app/input/mic.h"

#include <algorithm>
#include <atomic>

#include "app/input/capture.h"
#include "app/library/invalidate.h"
#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/audio/alsa.h"

namespace vorneth::mic {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::mic";
// How long after the player strikes a key an onset of that pitch is put down to the player itself:
// for a strike at 1000 ms, one heard at 1399 ms is ignored and one at 1400 ms counts.
constexpr auto kStruckGuard = std::chrono::milliseconds(400);
// Audio waiting for the model beyond this is dropped, oldest first, so a slow model cannot grow
// memory without bound.
constexpr std::size_t kBacklogLimit = 5 * kMicRate;
// How often the ring is read while the microphone listens.
constexpr auto kListenPoll = std::chrono::milliseconds(10);

// Its methods run on the "mic" thread, so its own members need no lock; what it shares with other
// threads goes through the ring, the channel, the status cell and the player. A non-null stream_
// is what "listening" means.
class MicWorker {
public:
    MicWorker(platform::AppHandle& app, Sender<MicMessage> self, std::filesystem::path models_dir,
              std::shared_ptr<Player> player, std::shared_ptr<MicStatusCell> status, MicEnvironment environment)
        : app_(app),
          self_(std::move(self)),
          models_dir_(std::move(models_dir)),
          player_(std::move(player)),
          status_(std::move(status)),
          env_(std::move(environment)) {}

    bool listening() const { return stream_ != nullptr; }

    void handle(MicMessage message) {
        std::visit([this](auto& m) { on(m); }, message);
    }

    // Runs the model on what the capture thread has handed over since the last turn.
    void listen() {
        if (!stream_) return;
        ring_->take(samples_);
        // The count is a running total for this capture, so it is logged only when it has grown
        // since the last report.
        if (const auto dropped = capture_->dropped(); dropped != reported_dropped_) {
            log::debug(kTarget, "mic: the model is behind; {} samples dropped so far", dropped);
            reported_dropped_ = dropped;
        }
        if (samples_.empty() || !model_) return;
        std::vector<StreamEvent> events;
        try {
            events = env_.model.step(*model_, samples_);
        } catch (const std::exception& error) {
            // Its plain message, without causes; the model starts afresh at the next start.
            return stop(std::string(error.what()));
        }
        // Events of other kinds are passed over. An onset is stamped with the time after the
        // model's step, not with its position in the sound.
        for (const auto& event : events)
            if (event.kind == StreamEvent::onset) accept_onset(*player_, event.pitch, env_.now());
    }

    // Also cleans up after a failed start, so each member may still be null here. The stream goes
    // first because its callback feeds capture_ and, through it, the ring. The model stays loaded
    // and is only reset, so the next start need not open it again.
    void stop(std::optional<std::string> error) {
        stream_.reset();
        capture_.reset();
        ring_.reset();
        if (model_) reset_model(*model_);
        // Set before the announcement, so whoever reads the status in answer to it finds the new
        // one.
        status_->set(MicStatus{std::nullopt, std::move(error), false});
        emit_invalidated(app_, {InvalidationDomain::mic});
    }

private:
    void on(SetOn& message) {
        // Switching off while already off still runs stop, which clears an error left in the
        // status.
        if (!message.on) return stop(std::nullopt);
        // A second "on" keeps the running stream and its backlog.
        if (stream_) return;
        try {
            start();
        } catch (const std::exception& error) {
            const std::string text = error_text(error);
            log::warn(kTarget, "mic: {}", text);
            stop(text);
        }
    }

    void on(StreamError& message) {
        log::warn(kTarget, "mic: {}", message.text);
        stop(message.text);
    }

    // stream_ is assigned only after play() has returned, so a throw from an earlier step leaves
    // the worker not listening; the caller then lets stop() clear what was already made and
    // publish the error.
    void start() {
        if (!model_) model_ = env_.model.open(models_dir_);
        auto device = env_.host->default_input_device();
        if (!device) throw Error("No microphone found");
        const std::string name = device->name();
        const auto config = device->default_input_config();
        // A fresh ring for each start, so no sound of an earlier session is heard. It holds 5 *
        // 16000 = 80000 samples, five seconds.
        ring_ = std::make_shared<SampleRing>(kBacklogLimit);
        auto capture = std::make_shared<CaptureState>(ring_, config.sample_rate, config.channels);
        // The error callback only sends a message; the stream is then torn down on the "mic"
        // thread and not from inside its own callback.
        auto errors = self_;
        auto stream = device->build_input_stream(
            config, [capture](std::span<const float> interleaved, std::size_t) { capture->on_packet(interleaved); },
            [errors](const std::string& text) mutable { errors.send(StreamError{text}); });
        stream->play();
        stream_ = std::move(stream);
        capture_ = std::move(capture);
        // The new CaptureState counts from 0 again, so the reported figure must too.
        reported_dropped_ = 0;
        log::info(kTarget, "mic: listening to {}", name);
        status_->set(MicStatus{name, std::nullopt, true});
        emit_invalidated(app_, {InvalidationDomain::mic});
    }

    static void reset_model(StreamingState& model) {
        model.pending.clear();
        model.states.reset();
        model.key_classes.fill(0);
    }

    platform::AppHandle& app_;
    Sender<MicMessage> self_;
    std::filesystem::path models_dir_;
    std::shared_ptr<Player> player_;
    std::shared_ptr<MicStatusCell> status_;
    MicEnvironment env_;
    std::unique_ptr<platform::audio::Stream> stream_;
    std::unique_ptr<StreamingState> model_;
    std::shared_ptr<SampleRing> ring_;
    std::shared_ptr<CaptureState> capture_;
    std::vector<float> samples_;
    std::size_t reported_dropped_ = 0;
};

}  // namespace

// A missing device or error is written as null, so the three keys are present in each answer.
nlohmann::ordered_json mic_status_json(const MicStatus& status) {
    nlohmann::ordered_json out;
    out["on"] = status.on;
    out["device"] = status.device ? nlohmann::ordered_json(*status.device) : nlohmann::ordered_json();
    out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json();
    return out;
}

// Returns a copy, so the caller holds no lock while using it.
MicStatus MicStatusCell::snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void MicStatusCell::set(MicStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
}

void MicHub::set_on(bool on) const {
    auto sender = commands;
    sender.send(SetOn{on});
}

StreamingModel real_streaming_model() {
    return {[](const std::filesystem::path& models_dir) {
                return std::make_unique<StreamingState>(open_streaming(models_dir));
            },
            [](StreamingState& state, std::span<const float> block) { return streaming_step(state, block); }};
}

bool accept_onset(Player& player, std::uint8_t pitch, MonotonicInstant now) {
    // Pitches outside the piano never index the player's tables.
    if (pitch < 21 || pitch > 108) return false;
    {
        // The sampler itself has just sounded the key, or the recording plays: not the learner.
        std::lock_guard lock(player.shared()->mutex);
        const PlayerShared& shared = player.shared()->data;
        // These checks apply only while playback runs on. When it is stopped or waiting for keys,
        // an onset within the piano's range is accepted even just after the player struck that
        // key.
        if (shared.playing && !shared.any_waiting()) {
            if (shared.source == PlaybackSource::recording) return false;
            const auto struck = shared.key_struck_at[pitch];
            if (struck && now - *struck < kStruckGuard) return false;
        }
    }
    // Runs after the block above has released the mutex. The onset is recorded before
    // advance_wait, so the wait is judged with this note included.
    player.update([&](PlayerShared& shared) {
        shared.record_onset(pitch, now);
        shared.advance_wait();
    });
    return true;
}

void mic_thread_main(platform::AppHandle& app, Receiver<MicMessage> messages, Sender<MicMessage> self,
                     std::filesystem::path models_dir, std::shared_ptr<Player> player,
                     std::shared_ptr<MicStatusCell> status, MicEnvironment environment) {
    MicWorker worker(app, std::move(self), std::move(models_dir), std::move(player), std::move(status),
                     std::move(environment));
    // The worker keeps a sender of its own channel, so this runs until the process ends. Sound
    // that came before a message is heard before the message is handled.
    while (true) {
        // While listening, the wait ends after 10 ms so that the ring is read about a hundred
        // times a second; when off, the thread sleeps until a message comes.
        auto message = worker.listening() ? messages.recv_for(kListenPoll) : messages.recv();
        worker.listen();
        if (message) worker.handle(std::move(*message));
    }
}

std::shared_ptr<MicHub> start_mic(platform::AppHandle& app, std::filesystem::path models_dir,
                                  std::shared_ptr<Player> player) {
    auto [sender, receiver] = make_channel<MicMessage>();
    auto status = std::make_shared<MicStatusCell>();
    try {
        // The thread holds app by reference and does not end before the process, so app must live
        // as long. The sender is copied into self, which leaves the original for the hub, and both
        // sides share one status cell.
        spawn_thread(
            "mic", [&app, receiver = std::make_shared<Receiver<MicMessage>>(std::move(receiver)), self = sender,
                    models_dir = std::move(models_dir), player = std::move(player), status]() mutable {
                mic_thread_main(app, std::move(*receiver), std::move(self), std::move(models_dir), std::move(player),
                                std::move(status), MicEnvironment{platform::audio::alsa_host()});
            });
    } catch (const std::exception&) {
        fatal("spawn mic thread");
    }
    return std::make_shared<MicHub>(MicHub{std::move(sender), std::move(status)});
}

}  // namespace vorneth::mic
