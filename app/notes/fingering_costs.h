#pragma once
// The finger transition cost table of the fingering suggestion.
#include <array>
#include <cstddef>

namespace vorneth {

enum class StepMode { melodic = 0, chord = 1 };

inline constexpr int kTransitionIntervalLimit = 24;
inline constexpr std::size_t kTransitionRow = 2 * kTransitionIntervalLimit + 1;

// [mode][previous finger 1..5][finger 1..5][interval -24..24], row by row.
extern const std::array<float, 2 * 5 * 5 * kTransitionRow> kFingerTransitionCosts;

// The cost of moving from finger `from` to finger `to` over `interval` semitones, measured from
// the thumb side outward; the interval must already be clamped to +-24.
inline float finger_transition_cost(StepMode mode, int from, int to, int interval) {
    const std::size_t row = (static_cast<std::size_t>(mode) * 5 + static_cast<std::size_t>(from - 1)) * 5 +
                            static_cast<std::size_t>(to - 1);
    return kFingerTransitionCosts[row * kTransitionRow + static_cast<std::size_t>(interval + kTransitionIntervalLimit)];
}

}  // namespace vorneth
