#pragma once
// Note post-processing of an import: chord onsets and releases made equal, chords completed
// with pitch pairs the song habitually plays together, snapped to the beat, split between the
// hands, fingered and shifted to the lead-in.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/notes.h"

namespace vorneth {

class HandModel;

// Notes of one chord: consecutive sorted notes at most this far after the chord's first onset.
inline constexpr std::int64_t kChordWindowMs = 30;
// No step that moves a note's start leaves it shorter than this.
inline constexpr std::int64_t kMinDurationMs = 30;

// The chords of sorted notes as lists of indices, in order.
std::vector<std::vector<std::size_t>> chord_index_groups(std::span<const Note> notes);
// The same chords as half-open index ranges.
std::vector<std::pair<std::size_t, std::size_t>> chord_spans(std::span<const Note> notes);
// Median; for an even count the mean of the two middle values, truncated toward zero. Needs at
// least one value.
std::int64_t median_ms(std::vector<std::int64_t> values);
// Moves the note's start to `start`, keeping its end unless that leaves less than kMinDurationMs.
void move_onset(Note& note, std::int64_t start);

// Sorts, aligns, snaps and (with a hand model) splits and fingers the notes, then shifts
// everything to the lead-in. Throws the hand model's error; pedals pass through unchanged.
SongNotes postprocess_notes(std::vector<Note> notes, std::vector<Pedal> pedals, HandModel* hand_model);

}  // namespace vorneth
