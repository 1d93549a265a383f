#pragma once
// The beat pulse of an import: finds a steady beat in the chord onsets and, where the song
// follows it for a while, moves chords exactly onto it.
#include <vector>

#include "core/notes.h"

namespace vorneth {

// Works in place on notes sorted by time, then pitch, and leaves them sorted. A song without a
// clear beat is left as it is.
void apply_beat_pulse(std::vector<Note>& notes);

}  // namespace vorneth
