#pragma once
// A song as the player reads it: its notes grouped into chords per hand (onsets within 30 ms
// snap together), the sustain pedal intervals and the song's length.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/notes.h"

namespace vorneth {

enum class Hand { left = 0, right = 1 };

struct Chord {
    std::int64_t time = 0;    // song ms
    std::vector<Note> notes;  // each carries the chord's time as its own

    bool operator==(const Chord&) const = default;
};

struct Score {
    std::vector<Chord> left;
    std::vector<Chord> right;
    double duration_ms = 0;  // end of the latest note
};

// (start, end) in song ms, while the sustain pedal is down.
using SustainInterval = std::pair<std::int64_t, std::int64_t>;

inline constexpr std::int64_t kChordSnapMs = 30;

// Left chords, then right chords. Both hands snap together, so a left note may anchor a right one.
std::pair<std::vector<Chord>, std::vector<Chord>> group_chords(std::span<const Note> notes);
// Chords of one hand from notes already sorted and snapped.
std::vector<Chord> chords_for_hand(std::span<const Note> snapped, Hand hand);
Score build_score(std::span<const Note> notes);
// Controller 64 at 64 or more, sorted by start then end.
std::vector<SustainInterval> pedal_intervals(std::span<const Pedal> pedals);

}  // namespace vorneth
