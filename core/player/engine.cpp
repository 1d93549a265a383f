/*
 * Holds the player's shared state, changes it on request and keeps an audio output running for it.
 * Control methods go through publish, which edits the state under its mutex, raises the version,
 * rings the doorbell and passes a snapshot to the change callback. A separate thread opens or
 * reopens the output when the rebuild flag is raised, reports progress while playing, pauses a
 * silent output, and otherwise sleeps until the bell rings. The output's callback renders from the
 * same shared state, so slow work such as freeing tracks is kept outside that mutex.
 */
#include "core/player/engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>

#include "base/error.h"
#include "base/log.h"

namespace vorneth {

namespace {

constexpr std::string_view kLogTarget = "vorneth_core::player";
// Length of the note that a sounded press plays; releasing the key does not cut it short.
constexpr double kPressPreviewMs = 600.0;
constexpr std::uint8_t kPreviewVelocity = 90;

void remove_key(std::vector<std::uint8_t>& keys, std::uint8_t key) { std::erase(keys, key); }

}  // namespace

// The rebuild flag starts raised, so the player thread opens the first output by the same path as
// a later reopening.
Player::Player(ChangeCallback on_change, std::shared_ptr<SoundfontCell> soundfont, RecordingRendererFactory recording)
    : on_change_(std::move(on_change)),
      shared_(std::make_shared<SharedPlayer>()),
      soundfont_(std::move(soundfont)),
      recording_(std::move(recording)),
      rebuild_(std::make_shared<std::atomic<bool>>(true)) {}

// Every state change made by a control method passes through here. The version rises even if the
// change had no effect, so the player thread will report the state once more after the caller's
// own notification.
template <typename Change>
void Player::publish(Change&& change) {
    PlayerState snapshot;
    // A replaced or retired recording (tens of MB) is freed after the lock is released, since the
    // output thread waits on that lock.
    std::shared_ptr<const BackingTrack> previous_track;
    RetiredTracks retired;
    {
        std::lock_guard lock(shared_->mutex);
        // This extra reference keeps a replaced track alive past the change, so that its last
        // release cannot happen under the lock.
        previous_track = shared_->data.track;
        change(shared_->data);
        ++shared_->data.version;
        snapshot = shared_->data.snapshot();
        retired = shared_->data.take_retired_tracks();
    }
    // The bell rings after the mutex is released, so the woken thread does not run straight into
    // it.
    shared_->changed.ring();
    previous_track.reset();
    retired.clear();
    notify(std::move(snapshot));
}

// Runs on the caller's thread after a change and on the player thread while playing, with the
// state mutex free, so the callback may call back into the player but must cope with both threads.
void Player::notify(PlayerState state) const {
    if (on_change_) on_change_(std::move(state));
}

void Player::update(const std::function<void(PlayerShared&)>& change) { publish(change); }

void Player::seek(double ms) {
    publish([&](PlayerShared& s) {
        s.seek_to(ms);
        // The counter makes a jump noticeable even when it lands on the position already held.
        ++s.seek_count;
    });
}

void Player::pause() {
    publish([](PlayerShared& s) { s.playing = false; });
}

void Player::press(std::uint8_t key, KeySound sound) {
    // The preview comes before publish because it uses its own mutex and ring, and must not run
    // inside the change.
    if (sound == KeySound::sounded) preview(key, kPressPreviewMs);
    publish([&](PlayerShared& s) {
        // A key is listed once however often it is pressed, though a repeat still records an
        // onset. It is added before advance_wait, which can then take it into account.
        if (std::find(s.pressed.begin(), s.pressed.end(), key) == s.pressed.end()) s.pressed.push_back(key);
        s.record_onset(key, std::chrono::steady_clock::now());
        s.advance_wait();
    });
}

void Player::release(std::uint8_t key) {
    publish([&](PlayerShared& s) { remove_key(s.pressed, key); });
}

PlayerState Player::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->data.snapshot();
}

// Pauses if playing. Otherwise it starts, after moving past any chord a hand waits for, and from
// the beginning if the song had reached its end.
void Player::toggle() {
    publish([](PlayerShared& s) {
        if (s.playing) {
            s.playing = false;
            return;
        }
        // Toggling while a hand waits skips that hand's chord.
        if (s.waiting_left) {
            s.waiting_left.reset();
            ++s.left_index;
        }
        if (s.waiting_right) {
            s.waiting_right.reset();
            ++s.right_index;
        }
        // At position 60000 of a 60000 ms song, play would have nothing left to sound, so it
        // starts over.
        if (s.position_ms >= s.duration_ms) {
            s.seek_to(0);
            ++s.seek_count;
        }
        s.playing = true;
    });
}

// Switching a wait off while that hand is waiting lets the song go on, unless the other hand still
// waits. Switching it on just stores the setting.
void Player::set_wait(Hand hand, bool on) {
    publish([&](PlayerShared& s) {
        const bool left = hand == Hand::left;
        (left ? s.wait_left : s.wait_right) = on;
        auto& waiting = left ? s.waiting_left : s.waiting_right;
        const auto& other = left ? s.waiting_right : s.waiting_left;
        if (on || !waiting) return;
        // The index stays: the chord waited for sounds in the next period.
        waiting.reset();
        if (!other) s.playing = true;
    });
}

void Player::set_speed(double speed) {
    publish([&](PlayerShared& s) { s.speed = std::clamp(speed, kMinSpeed, kMaxSpeed); });
}

void Player::preview(std::uint8_t pitch, double duration_ms) {
    {
        std::lock_guard lock(preview_mutex_);
        // Without an installed output, or when the queue does not accept the note, the preview is
        // dropped silently and nobody is woken.
        if (!preview_ || !preview_->push(PreviewNote{duration_ms, pitch, kPreviewVelocity})) return;
    }
    shared_->changed.ring();  // a paused output must take it up
}

// Returns to a fresh state but carries over speed, source, wait settings and key strike times. The
// counters continue instead of starting at 0, since readers detect a change by comparing them:
// version 7 becomes 8 after publish. Tracks waiting to be freed move along too, so publish
// releases them outside the lock.
void Player::unload() {
    publish([](PlayerShared& s) {
        PlayerShared fresh;
        fresh.speed = s.speed;
        fresh.source = s.source;
        fresh.wait_left = s.wait_left;
        fresh.wait_right = s.wait_right;
        fresh.key_struck_at = s.key_struck_at;
        fresh.seek_count = s.seek_count;
        fresh.reset_count = s.reset_count + 1;
        fresh.version = s.version;
        fresh.retired_tracks = std::move(s.retired_tracks);
        s = std::move(fresh);
    });
}

void Player::restart() {
    publish([](PlayerShared& s) {
        s.playing = false;
        s.seek_to(0);
        ++s.seek_count;
        ++s.reset_count;
    });
}

void Player::set_source(PlaybackSource source) {
    publish([&](PlayerShared& s) {
        s.source = source;
        // The position stays, yet the switch is counted like a seek.
        ++s.seek_count;
    });
}

// quiet_ is guarded by stream_mutex_ and preview_ by preview_mutex_. The two are taken one after
// the other, never nested, so they cannot deadlock.
void Player::install_output(std::unique_ptr<platform::audio::Stream> stream, std::shared_ptr<PreviewQueue> previews,
                            std::shared_ptr<QuietFlag> quiet) {
    std::unique_ptr<platform::audio::Stream> old_stream;
    {
        std::lock_guard lock(stream_mutex_);
        old_stream = std::exchange(stream_, std::move(stream));
        quiet_ = std::move(quiet);
    }
    old_stream.reset();  // stops the old stream's thread outside the slot's lock
    std::lock_guard lock(preview_mutex_);
    preview_ = std::move(previews);
}

std::unique_ptr<RecordingRenderer> Player::make_recording_renderer(std::uint32_t device_rate) const {
    return recording_ ? recording_(device_rate) : nullptr;
}

// True if no preview is queued and the callback has reported silence. Before the first output is
// installed it is false.
bool Player::output_silent() const {
    // The queue before the flag: the callback lowers the flag before it takes a preview.
    {
        std::lock_guard lock(preview_mutex_);
        if (!preview_ || !preview_->empty()) return false;
    }
    std::lock_guard lock(stream_mutex_);
    return quiet_ && quiet_->load();
}

void Player::pause_output() {
    std::lock_guard lock(stream_mutex_);
    if (stream_) stream_->pause();
}

void Player::resume_output() {
    std::lock_guard lock(stream_mutex_);
    if (stream_) stream_->resume();
}

// A new message is logged at once, the same one again after kRepeat. A suppressed call leaves
// logged_at_ alone, so a lasting failure still shows up at intervals rather than being silenced
// for good.
bool FailureLogThrottle::should_log(const std::string& message, Clock::time_point now) {
    if (last_ && *last_ == message && now - logged_at_ < kRepeat) return false;
    last_ = message;
    logged_at_ = now;
    return true;
}

void OutputRetry::failed(Clock::time_point now) {
    // The count stops at kQuickAttempts, so it cannot overflow however long the device stays away.
    if (failures_ < kQuickAttempts) ++failures_;
    next_ = now + kSlowInterval;
}

namespace {

// Opens the default device and hands the running stream to the player. Any failure throws before
// install_output, so the player keeps what it had until the new stream has started.
void build_output(Player& player, platform::audio::Host& host) {
    auto previews = std::make_shared<PreviewQueue>();
    auto quiet = std::make_shared<QuietFlag>(false);
    auto device = host.default_output_device();
    if (!device) throw Error("no output device");
    platform::audio::StreamConfig config;
    try {
        config = device->default_output_config();
    } catch (...) {
        throw_with_context("output config");
    }
    // The renderer and the player share the same preview queue and quiet flag: one side fills or
    // reads what the other takes or sets. The sample rate is fixed here, so a new rate needs a new
    // state.
    auto state = std::make_shared<RenderState>(config.sample_rate, config.channels, previews, player.shared(),
                                               player.soundfont(), player.rebuild_flag(),
                                               player.make_recording_renderer(config.sample_rate), quiet);
    auto data = [state](std::span<float> out, std::size_t frames) { render_audio(*state, out, frames); };
    // Called by the stream, so it just raises the flag and rings; the player thread does the
    // reopening. It captures the flag and the shared state but not the player, which owns the
    // stream.
    auto error = [rebuild = player.rebuild_flag(), shared = player.shared()](const std::string& message) {
        log::warn(kLogTarget, "output stream error: {}", message);
        rebuild->store(true);
        shared->changed.ring();
    };
    std::unique_ptr<platform::audio::Stream> stream;
    try {
        stream = device->build_output_stream(config, data, error);
    } catch (...) {
        throw_with_context("build output stream");
    }
    try {
        stream->play();
    } catch (...) {
        throw_with_context("start output stream");
    }
    log::info(kLogTarget, "audio output at {} Hz, {} ch", config.sample_rate, config.channels);
    player.install_output(std::move(stream), std::move(previews), std::move(quiet));
}

// Sleeps between polls; a stop cuts the sleep short.
class SleepingPollClock : public PlayerThread::PollClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    void wait_for_next_poll() override {
        std::unique_lock lock(mutex_);
        // The predicate covers a stop that came before the wait began: it returns at once, as does
        // every later wait.
        woken_.wait_for(lock, kPollInterval, [&] { return stopping_; });
    }
    void wait_for_ring(const Doorbell& bell, std::uint32_t seen) override { bell.wait_past(seen); }
    void wake() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopping_ = false;
};

// Pauses the output once it is silent with nothing playing, so that the device stops asking for
// periods; anything to sound takes it up again.
class OutputRest {
public:
    void follow(Player& player, bool playing) {
        // Acts on a change of condition only, so the stream is not paused or resumed again on
        // every poll.
        const bool rest = !playing && player.output_silent();
        if (rest == resting_) return;
        if (rest) {
            player.pause_output();
        } else {
            player.resume_output();
        }
        resting_ = rest;
    }
    // A new stream plays.
    void reset() { resting_ = false; }

private:
    bool resting_ = false;
};

void player_thread_main(const std::shared_ptr<Player>& player, platform::audio::Host& host,
                        PlayerThread::PollClock& clock, const std::atomic<bool>& stop) {
    FailureLogThrottle throttle;
    OutputRetry retry;
    OutputRest rest;
    // No real version has this value, so the first pass reports the state even if nothing has
    // changed yet.
    std::uint64_t published = std::numeric_limits<std::uint64_t>::max();
    SharedPlayer& shared = *player->shared();
    while (!stop.load()) {
        // Read before the record, so a change made after this reading is never slept through.
        const std::uint32_t rings = shared.changed.rings();
        // The flag is lowered before building, so an error from the new stream raises it again and
        // is not lost. due is tested first, so the flag stays up while a retry is waiting.
        if (player->rebuild_flag()->load() && retry.due(clock.now()) && player->rebuild_flag()->exchange(false)) {
            try {
                build_output(*player, host);
                rest.reset();
                throttle.clear();
                retry.succeeded();
            } catch (const std::exception& e) {
                // Raised again so that a later pass retries; it also keeps the loop polling, since
                // no ring would announce that a device has returned.
                player->rebuild_flag()->store(true);
                retry.failed(clock.now());
                const std::string text = error_text(e);
                if (throttle.should_log(text, clock.now())) {
                    log::error(kLogTarget, "audio output: {}", text);
                }
            }
        }
        PlayerState snapshot;
        bool playing = false;
        bool counting_onsets = false;
        std::uint64_t version = 0;
        RetiredTracks retired;  // freed here, outside the lock
        {
            std::lock_guard lock(shared.mutex);
            // Onsets that leave the window while the song waits change what the keyboard shows.
            if (shared.data.expire_onsets(clock.now())) ++shared.data.version;
            playing = shared.data.playing;
            counting_onsets = !shared.data.onsets.empty();
            version = shared.data.version;
            snapshot = shared.data.snapshot();
            retired = shared.data.take_retired_tracks();
        }
        retired.clear();
        // While playing, the position moves without a new version, so each poll reports it.
        // Otherwise a state is reported once per version.
        if (playing || version != published) {
            player->notify(std::move(snapshot));
            published = version;
        }
        rest.follow(*player, playing);
        // Polling goes on while the clock runs (it moves without ringing), while onsets wait to
        // leave the window (time drops them, not a ring) and while the output waits to be opened again.
        if (playing || counting_onsets || player->rebuild_flag()->load()) {
            clock.wait_for_next_poll();
        } else {
            clock.wait_for_ring(shared.changed, rings);
        }
    }
}

}  // namespace

PlayerThread::PlayerThread(std::shared_ptr<Player> player, std::shared_ptr<platform::audio::Host> host)
    : PlayerThread(std::move(player), std::move(host), nullptr) {}

PlayerThread::PlayerThread(std::shared_ptr<Player> player, std::shared_ptr<platform::audio::Host> host,
                           std::shared_ptr<PollClock> clock)
    : stop_(std::make_shared<std::atomic<bool>>(false)),
      clock_(clock ? std::move(clock) : std::make_shared<SleepingPollClock>()),
      shared_(player->shared()) {
    try {
        // The thread owns shared references to everything it uses, so the plain references passed
        // to player_thread_main stay valid until it returns.
        thread_.emplace(spawn_thread("player", [player = std::move(player), host = std::move(host), clock = clock_,
                                                stop = stop_] { player_thread_main(player, *host, *clock, *stop); }));
    } catch (...) {
        fatal("spawn player thread");
    }
}

// The stop flag is set first, so a thread woken by either call finds it. wake ends a sleep between
// polls and the ring ends a wait on the bell; both are needed because the thread can be in either.
PlayerThread::~PlayerThread() {
    stop_->store(true);
    clock_->wake();
    shared_->changed.ring();
    if (thread_) thread_->join();
}

}  // namespace vorneth
