#pragma once
// The one playback record every thread works on, behind one mutex: the loaded score, the song
// clock with wait mode, the keys held and the recent onsets (keys struck, notes heard). Its
// methods run with the lock held.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/player/sampler.h"
#include "core/player/score.h"

namespace vorneth {

enum class PlaybackSource { piano = 0, recording = 1 };

// The decoded recording of the loaded song (defined with recording playback).
struct BackingTrack;

using MonotonicInstant = std::chrono::steady_clock::time_point;

// Keys struck and notes heard count toward a chord for this long, so a chord may be played one
// key at a time: the on-screen keyboard has one pointer, and a microphone hears a rolled chord.
inline constexpr std::chrono::seconds kOnsetWindow{2};

// Tracks the output thread has let go of. It only moves them here (the list keeps room for a few,
// so that never allocates); the other threads free them outside the lock.
using RetiredTracks = std::vector<std::shared_ptr<const BackingTrack>>;
inline constexpr std::size_t kRetiredTrackRoom = 8;
RetiredTracks retired_tracks_with_room();

// What listeners see of the player; never the score, the counters or the track.
struct PlayerState {
    std::optional<std::string> song_id;
    double position_ms = 0;
    double duration_ms = 0;
    bool playing = false;
    double speed = 1.0;
    PlaybackSource source = PlaybackSource::piano;
    bool wait_left = true;
    bool wait_right = true;
    std::size_t left_index = 0;
    std::size_t right_index = 0;
    std::optional<std::size_t> waiting_left;
    std::optional<std::size_t> waiting_right;
    std::vector<std::uint8_t> pressed;
    std::vector<std::uint8_t> struck;  // pitches of the onsets that still count, oldest first

    bool operator==(const PlayerState&) const = default;
};

inline constexpr double kMinSpeed = 0.1;
inline constexpr double kMaxSpeed = 2.0;

struct PlayerShared {
    std::optional<std::string> song_id;
    std::vector<Chord> left_chords;
    std::vector<Chord> right_chords;
    std::vector<SustainInterval> pedal_intervals;
    double duration_ms = 0;
    double offset_ms = 0;  // song time at which the recording's first sample plays
    double position_ms = 0;
    double speed = 1.0;
    std::size_t left_index = 0;
    std::size_t right_index = 0;
    std::optional<std::size_t> waiting_left;
    std::optional<std::size_t> waiting_right;
    bool playing = false;
    PlaybackSource source = PlaybackSource::piano;
    bool wait_left = true;
    bool wait_right = true;
    std::vector<std::uint8_t> pressed;  // each key once, in pressing order
    // Keys struck and notes heard within the onset window, oldest first, each pitch once.
    std::vector<std::pair<std::uint8_t, MonotonicInstant>> onsets;
    std::array<std::optional<MonotonicInstant>, 128> key_struck_at{};
    std::shared_ptr<const BackingTrack> track;
    RetiredTracks retired_tracks = retired_tracks_with_room();
    std::uint64_t seek_count = 0;   // the recording must be re-aligned
    std::uint64_t reset_count = 0;  // sounding voices must be cut
    std::uint64_t version = 0;      // listeners must see a change

    PlayerState snapshot() const;

    // Position clamped to 0..duration, both chord indexes recomputed, waits cleared.
    void seek_to(double ms);
    // The same song with changed notes: keeps the position (clamped to the new length).
    void load_score(Score score, std::span<const Pedal> pedals, double duration_ms, double offset_ms);
    // One device period of the clock: moves the position, stops at wait points, hands the chords
    // of hands not in wait mode to `pending` (piano source only). Returns the song ms that passed.
    double step_clock(std::size_t frames, std::uint32_t rate, std::vector<ScheduledNote>& pending);
    // An onset of `pitch` at `now`: replaces an earlier one of the same pitch and drops those
    // that have left the onset window.
    void record_onset(std::uint8_t pitch, MonotonicInstant now);
    // Drops the onsets that have left the window by `now`; whether any went.
    bool expire_onsets(MonotonicInstant now);
    // The pitches of the hand's next chord when every one is pressed or among the onsets and the
    // chord is at most 2 s ahead.
    std::optional<std::vector<std::uint8_t>> chord_satisfied(Hand hand) const;
    // Consumes satisfied chords of hands in wait mode and plays on when no hand waits.
    void advance_wait();

    bool any_waiting() const { return waiting_left.has_value() || waiting_right.has_value(); }
    // The retired tracks, for the caller to free once it has released the lock; the list gets
    // fresh room. Nothing is allocated when there are none.
    RetiredTracks take_retired_tracks();
};

// Wakes the "player" thread from its wait while nothing plays. Ringing takes no lock and only
// enters the kernel when the thread is waiting, so the render callback may ring too.
class Doorbell {
public:
    std::uint32_t rings() const { return rings_.load(); }
    void ring() {
        rings_.fetch_add(1);
        rings_.notify_all();
    }
    // Returns at once when the bell rang since `seen` was read from `rings`.
    void wait_past(std::uint32_t seen) const { rings_.wait(seen); }

private:
    std::atomic<std::uint32_t> rings_{0};
};

// The record and its lock, shared by the player, its thread and the render callback. Whoever
// changes the record rings `changed` after releasing the lock.
struct SharedPlayer {
    mutable std::mutex mutex;
    PlayerShared data;
    Doorbell changed;
};

}  // namespace vorneth
