#pragma once
// Fingering suggestion: per hand, the finger sequence of least total cost over the hand-model's
// finger probabilities, hand stretches and a table of finger transitions.
#include <vector>

#include "app/notes/hands.h"
#include "core/notes.h"

namespace vorneth {

// Gives every note a finger 1..5; a note whose finger is already set keeps it and constrains its
// neighbours. `rows` holds one row of hand-model logits per note, in the same order.
void suggest_fingering(std::vector<Note>& notes, const std::vector<HandLogits>& rows);

}  // namespace vorneth
