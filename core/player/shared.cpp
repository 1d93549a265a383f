/*
 * Moves the song position, schedules the chords it passes and halts at chords a hand has to play
 * itself. step_clock advances by one period and may set waiting_left or waiting_right; struck and
 * held keys are matched by chord_satisfied, and advance_wait then passes the chord and restarts
 * the clock. left_index and right_index tie these together: each is the next chord of its hand,
 * and seek_to sets them anew. No method here takes a lock, so callers must serialize access.
 */
#include "core/player/shared.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/saturate.h"

namespace vorneth {

namespace {

// Hands less than this apart wait together: chords at 1000 and 1006 do, 1000 and 1010 do not.
constexpr double kWaitSnapMs = 10;
// Keys cannot satisfy a chord further ahead than this.
constexpr double kSatisfyAheadMs = 2000;

// Returns chords.size() when no chord is left, which callers treat as the end of the hand.
std::size_t first_chord_at_or_after(const std::vector<Chord>& chords, double ms) {
    const auto it = std::find_if(chords.begin(), chords.end(),
                                 [&](const Chord& chord) { return static_cast<double>(chord.time) >= ms; });
    return static_cast<std::size_t>(it - chords.begin());
}

// One erase for plain pitches and for pitch-time pairs. Callers name T, since it cannot be deduced
// from a lambda.
template <typename T>
void erase_pitches(std::vector<T>& list, const std::vector<std::uint8_t>& pitches, std::uint8_t (*pitch_of)(const T&)) {
    std::erase_if(list, [&](const T& item) {
        return std::find(pitches.begin(), pitches.end(), pitch_of(item)) != pitches.end();
    });
}

}  // namespace

RetiredTracks retired_tracks_with_room() {
    RetiredTracks tracks;
    tracks.reserve(kRetiredTrackRoom);
    return tracks;
}

RetiredTracks PlayerShared::take_retired_tracks() {
    // Leaves early so that an empty list costs no new reservation.
    if (retired_tracks.empty()) return {};
    return std::exchange(retired_tracks, retired_tracks_with_room());
}

PlayerState PlayerShared::snapshot() const {
    std::vector<std::uint8_t> struck;
    struck.reserve(onsets.size());
    for (const auto& [pitch, at] : onsets) struck.push_back(pitch);
    return PlayerState{song_id,    position_ms, duration_ms, playing,      speed,         source,  wait_left,
                       wait_right, left_index,  right_index, waiting_left, waiting_right, pressed, std::move(struck)};
}

namespace {

// An instant after `now` (another thread's clock ran ahead) has not left the window.
bool left_window(MonotonicInstant at, MonotonicInstant now) { return at <= now && now - at >= kOnsetWindow; }

}  // namespace

void PlayerShared::record_onset(std::uint8_t pitch, MonotonicInstant now) {
    // Dropping the old entry of the same pitch keeps at most one onset per pitch, with the latest
    // time.
    std::erase_if(onsets, [&](const auto& entry) { return entry.first == pitch || left_window(entry.second, now); });
    onsets.emplace_back(pitch, now);
}

bool PlayerShared::expire_onsets(MonotonicInstant now) {
    return std::erase_if(onsets, [&](const auto& entry) { return left_window(entry.second, now); }) > 0;
}

void PlayerShared::seek_to(double ms) {
    // A NaN is kept; no chord compares as at or after it, so both indexes go to the end.
    position_ms = std::isnan(ms) ? ms : std::clamp(ms, 0.0, duration_ms);
    left_index = first_chord_at_or_after(left_chords, position_ms);
    right_index = first_chord_at_or_after(right_chords, position_ms);
    waiting_left.reset();
    waiting_right.reset();
}

void PlayerShared::load_score(Score score, std::span<const Pedal> pedals, double duration, double offset) {
    left_chords = std::move(score.left);
    right_chords = std::move(score.right);
    pedal_intervals = vorneth::pedal_intervals(pedals);
    duration_ms = duration;
    offset_ms = offset;
    // Comes last because it clamps to the new duration and searches the new chords; the position
    // is otherwise kept.
    seek_to(position_ms);
}

double PlayerShared::step_clock(std::size_t frames, std::uint32_t rate, std::vector<ScheduledNote>& pending) {
    if (!playing || any_waiting()) return 0;
    const double old_position = position_ms;
    // 480 frames at 48000 Hz are 10 ms of sound; at speed 0.5 the song moves 5 ms.
    double target = position_ms + static_cast<double>(frames) * 1000.0 / static_cast<double>(rate) * speed;
    target = std::min(target, duration_ms);

    const bool left_candidate = wait_left && left_index < left_chords.size();
    const bool right_candidate = wait_right && right_index < right_chords.size();
    if (left_candidate || right_candidate) {
        // Infinity keeps a hand that does not wait, or has no chords left, from being the
        // earliest.
        const double left_time = left_candidate ? static_cast<double>(left_chords[left_index].time) : INFINITY;
        const double right_time = right_candidate ? static_cast<double>(right_chords[right_index].time) : INFINITY;
        const double earliest = std::min(left_time, right_time);
        if (target >= earliest) {
            // The clock stops on the chord itself, but never moves backwards for one that is
            // already behind.
            target = std::max(earliest, position_ms);
            if (left_candidate && std::abs(left_time - target) < kWaitSnapMs) waiting_left = left_index;
            if (right_candidate && std::abs(right_time - target) < kWaitSnapMs) waiting_right = right_index;
            playing = false;
        }
    }

    auto sound_hand = [&](const std::vector<Chord>& chords, std::size_t& index) {
        // A chord exactly at the target sounds in this period, and the index moves past it so the
        // next period does not repeat it.
        while (index < chords.size() && static_cast<double>(chords[index].time) <= target) {
            if (source == PlaybackSource::piano) {
                // From 1000, a chord at 1005 at speed 0.5 and 48000 Hz starts 5 / 0.5 = 10 ms in,
                // at frame 480. A chord already behind starts at frame 0.
                const double ahead = std::max(static_cast<double>(chords[index].time) - old_position, 0.0);
                const auto offset = saturate_cast<std::uint64_t>(ahead / speed * rate / 1000.0);
                schedule_chord_notes(pending, chords[index].notes, pedal_intervals, speed, offset, frames);
            }
            // Also moves on when the piano is not the source, so a later switch to it does not
            // sound all the passed chords at once.
            ++index;
        }
    };
    // A waiting hand's chords are not sounded here; advance_wait moves its index.
    if (!wait_left) sound_hand(left_chords, left_index);
    if (!wait_right) sound_hand(right_chords, right_index);

    position_ms = target;
    if (target >= duration_ms) playing = false;
    // Raised only when this step stopped the clock, not for ordinary progress.
    if (!playing || any_waiting()) ++version;
    return target - old_position;
}

std::optional<std::vector<std::uint8_t>> PlayerShared::chord_satisfied(Hand hand) const {
    const auto& chords = hand == Hand::left ? left_chords : right_chords;
    const std::size_t index = hand == Hand::left ? left_index : right_index;
    if (index >= chords.size()) return std::nullopt;
    const Chord& chord = chords[index];
    // Only the distance ahead is limited: from 1000 a chord at 3000 can be satisfied, one at 3001
    // cannot, and one already passed can.
    if (static_cast<double>(chord.time) - position_ms > kSatisfyAheadMs) return std::nullopt;
    std::vector<std::uint8_t> pitches;
    pitches.reserve(chord.notes.size());
    for (const Note& note : chord.notes) {
        // A key that was struck and released still counts while its onset is listed, so the keys
        // of a chord need not all be held together.
        const bool down =
            std::find(pressed.begin(), pressed.end(), note.note) != pressed.end() ||
            std::any_of(onsets.begin(), onsets.end(), [&](const auto& h) { return h.first == note.note; });
        if (!down) return std::nullopt;
        pitches.push_back(note.note);
    }
    return pitches;
}

void PlayerShared::advance_wait() {
    bool advanced = false;
    auto advance_hand = [&](Hand hand, bool wait_on, std::size_t& index, std::optional<std::size_t>& waiting) {
        if (!wait_on) return;
        const auto pitches = chord_satisfied(hand);
        if (!pitches) return;
        ++index;
        waiting.reset();
        // Used keys are removed from both lists, so one press cannot also satisfy the next chord.
        // The left hand goes first: a pitch both hands need must be struck again for the right.
        erase_pitches<std::uint8_t>(pressed, *pitches, [](const std::uint8_t& key) { return key; });
        erase_pitches<std::pair<std::uint8_t, MonotonicInstant>>(onsets, *pitches,
                                                                 [](const auto& entry) { return entry.first; });
        advanced = true;
    };
    advance_hand(Hand::left, wait_left, left_index, waiting_left);
    advance_hand(Hand::right, wait_right, right_index, waiting_right);
    // If the other hand still waits, the clock stays stopped until its chord is played too.
    if (advanced && !any_waiting()) playing = true;
}

}  // namespace vorneth
