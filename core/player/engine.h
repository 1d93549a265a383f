#pragma once
// The player: the one object through which commands, live input and the "player" thread control
// playback. Every operation changes the shared record under its lock, raises `version`, and
// hands a snapshot to the change callback after releasing the lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread.h"
#include "core/player/render.h"
#include "core/player/shared.h"
#include "core/player/soundfont.h"
#include "platform/audio/device.h"

namespace vorneth {

enum class KeySound { silent, sounded };

class Player {
public:
    // Called outside the lock on the thread that made the change; must not block.
    using ChangeCallback = std::function<void(PlayerState)>;

    // `recording` makes the recording's renderer for each new output stream; without it the
    // recording source is silent.
    Player(ChangeCallback on_change, std::shared_ptr<SoundfontCell> soundfont,
           RecordingRendererFactory recording = nullptr);

    void seek(double ms);
    void pause();
    // The on-screen keyboard sounds its keys; a MIDI keyboard makes its own sound.
    void press(std::uint8_t key, KeySound sound);
    void release(std::uint8_t key);
    PlayerState state() const;
    void toggle();
    void set_wait(Hand hand, bool on);
    void set_speed(double speed);
    void preview(std::uint8_t pitch, double duration_ms);
    void unload();
    void restart();
    void set_source(PlaybackSource source);

    // For the other writers (song loading, the recording, heard notes, the editor): runs
    // `change` under the lock, raises `version` and publishes.
    void update(const std::function<void(PlayerShared&)>& change);
    // Publishes a snapshot already taken (the "player" thread).
    void notify(PlayerState state) const;

    const std::shared_ptr<SharedPlayer>& shared() const { return shared_; }
    const std::shared_ptr<SoundfontCell>& soundfont() const { return soundfont_; }
    const std::shared_ptr<std::atomic<bool>>& rebuild_flag() const { return rebuild_; }

    // Output streams, used by the "player" thread only.
    void install_output(std::unique_ptr<platform::audio::Stream> stream, std::shared_ptr<PreviewQueue> previews,
                        std::shared_ptr<QuietFlag> quiet);
    std::unique_ptr<RecordingRenderer> make_recording_renderer(std::uint32_t device_rate) const;
    // The stream has been quiet a while and no preview waits for it.
    bool output_silent() const;
    void pause_output();
    void resume_output();

private:
    template <typename Change>
    void publish(Change&& change);

    ChangeCallback on_change_;
    std::shared_ptr<SharedPlayer> shared_;
    std::shared_ptr<SoundfontCell> soundfont_;
    RecordingRendererFactory recording_;
    std::shared_ptr<std::atomic<bool>> rebuild_;
    mutable std::mutex preview_mutex_;       // also makes the queue's writers take turns
    std::shared_ptr<PreviewQueue> preview_;  // none until the first stream: previews are dropped
    mutable std::mutex stream_mutex_;
    std::unique_ptr<platform::audio::Stream> stream_;
    std::shared_ptr<QuietFlag> quiet_;  // the stream's
};

// The "player" thread: builds the output stream on the default device (again after every
// device error), and publishes the state every 33 ms while playing or after any change. While
// no device can be opened it keeps trying, about once a second after the first few attempts.
// While nothing plays and the output works it sleeps until the record changes, so an idle
// program does not wake 30 times a second; once the output has been silent a second it pauses
// the stream too, and resumes it for the next note or preview. Dropping the handle stops and
// joins the thread.
class PlayerThread {
public:
    // Paces the polls and tells the time for the output retries; the default sleeps 33 ms between
    // polls, tests step them by hand.
    class PollClock {
    public:
        using Clock = std::chrono::steady_clock;
        static constexpr std::chrono::milliseconds kPollInterval{33};
        virtual ~PollClock() = default;
        virtual Clock::time_point now() = 0;
        // Returns when the next poll is due, or soon after `wake`.
        virtual void wait_for_next_poll() = 0;
        // Returns once `bell` rang after `seen` was read from it (a stop rings it too).
        virtual void wait_for_ring(const Doorbell& bell, std::uint32_t seen) = 0;
        // Called when the thread is to stop.
        virtual void wake() = 0;
    };

    PlayerThread(std::shared_ptr<Player> player, std::shared_ptr<platform::audio::Host> host);
    // A null clock is the default one.
    PlayerThread(std::shared_ptr<Player> player, std::shared_ptr<platform::audio::Host> host,
                 std::shared_ptr<PollClock> clock);
    ~PlayerThread();
    PlayerThread(const PlayerThread&) = delete;
    PlayerThread& operator=(const PlayerThread&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<PollClock> clock_;
    std::shared_ptr<SharedPlayer> shared_;  // its bell wakes the idle thread to stop
    std::optional<NamedThread> thread_;
};

// Logs the first output failure and every change of it, then at most once a minute while the
// same failure persists, so a machine without a sound card does not flood the log.
class FailureLogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kRepeat{1};

    bool should_log(const std::string& message, Clock::time_point now);
    void clear() { last_.reset(); }

private:
    std::optional<std::string> last_;
    Clock::time_point logged_at_{};
};

// When the "player" thread next tries to open the output: at every poll for the first few
// attempts after a working stream, then once a second, since looking for a missing device costs
// far more than the poll itself.
class OutputRetry {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kQuickAttempts = 3;
    static constexpr std::chrono::seconds kSlowInterval{1};

    bool due(Clock::time_point now) const { return failures_ < kQuickAttempts || now >= next_; }
    void failed(Clock::time_point now);
    void succeeded() { failures_ = 0; }

private:
    int failures_ = 0;
    Clock::time_point next_{};
};

}  // namespace vorneth
