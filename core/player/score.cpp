/*
 * Turns a song's notes into chords per hand and its pedal events into intervals. group_chords
 * sorts a copy of the notes, snaps close onsets across both hands, then has chords_for_hand split
 * the result. End times are added with saturation, so an extreme duration cannot wrap around.
 */
#include "core/player/score.h"

#include <algorithm>

#include "core/player/saturating.h"

namespace vorneth {

namespace {

constexpr std::uint8_t kSustainController = 64;
constexpr std::uint8_t kPedalDown = 64;

}  // namespace

std::vector<Chord> chords_for_hand(std::span<const Note> snapped, Hand hand) {
    const bool left = hand == Hand::left;
    std::vector<Chord> chords;
    for (const Note& note : snapped) {
        if (note.left != left) continue;
        // Only the last chord is compared, which is why the notes must arrive sorted: equal times
        // have to be neighbours.
        if (chords.empty() || chords.back().time != note.time) chords.push_back(Chord{note.time, {}});
        chords.back().notes.push_back(note);
    }
    return chords;
}

std::pair<std::vector<Chord>, std::vector<Chord>> group_chords(std::span<const Note> notes) {
    std::vector<Note> snapped(notes.begin(), notes.end());
    sort_notes(snapped);
    // The anchor is the chord's first onset and stays put while notes snap to it, so a run of
    // notes 20 ms apart does not creep into one long chord.
    std::int64_t anchor = 0;
    for (std::size_t i = 0; i < snapped.size(); ++i) {
        Note& note = snapped[i];
        // Onsets 0, 20 and 40: 20 moves to 0, but 40 is 40 ms from the anchor and starts a new
        // chord. A gap of exactly 30 still snaps.
        if (i > 0 && saturating_sub(note.time, anchor) <= kChordSnapMs) {
            note.time = anchor;
        } else {
            anchor = note.time;
        }
    }
    return {chords_for_hand(snapped, Hand::left), chords_for_hand(snapped, Hand::right)};
}

Score build_score(std::span<const Note> notes) {
    auto [left, right] = group_chords(notes);
    double duration = 0;
    // Uses the notes as given, not the snapped copies, so snapping does not shorten the song. No
    // notes give 0.
    for (const Note& note : notes)
        duration = std::max(duration, static_cast<double>(saturating_add(note.time, note.duration)));
    return Score{std::move(left), std::move(right), duration};
}

std::vector<SustainInterval> pedal_intervals(std::span<const Pedal> pedals) {
    std::vector<SustainInterval> intervals;
    for (const Pedal& pedal : pedals) {
        if (pedal.controller != kSustainController || pedal.value < kPedalDown) continue;
        intervals.emplace_back(pedal.time, saturating_add(pedal.time, pedal.duration));
    }
    std::sort(intervals.begin(), intervals.end());
    return intervals;
}

}  // namespace vorneth
