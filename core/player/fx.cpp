#include "core/player/fx.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vorneth {

namespace {

// Delay lengths at 44.1 kHz, scaled to the device rate.
constexpr std::array<unsigned, 8> kCombTunings = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<unsigned, 4> kAllPassTunings = {556, 441, 341, 225};
constexpr float kDamping = 0.35f;
constexpr float kFeedback = 0.78f;
constexpr float kInputGain = 0.015f;
constexpr float kAllPassFeedback = 0.5f;

std::size_t scaled_length(unsigned tuning, std::uint32_t rate, unsigned spread) {
    return static_cast<std::size_t>(std::llround(static_cast<double>(tuning) * rate / 44100.0)) + spread;
}

void advance(std::size_t& index, std::size_t length) {
    if (++index >= length) index = 0;
}

}  // namespace

Reverb new_reverb(std::uint32_t rate, unsigned spread) {
    Reverb reverb;
    for (unsigned t : kCombTunings) reverb.combs.push_back({std::vector<float>(scaled_length(t, rate, spread)), 0, 0});
    for (unsigned t : kAllPassTunings)
        reverb.allpasses.push_back({std::vector<float>(scaled_length(t, rate, spread)), 0});
    return reverb;
}

float reverb_process(Reverb& reverb, float x) {
    float out = 0;
    for (auto& comb : reverb.combs) {
        const float y = comb.buffer[comb.index];
        comb.filter_store = comb.filter_store * kDamping + y * (1.0f - kDamping);
        comb.buffer[comb.index] = comb.filter_store * kFeedback + x * kInputGain;
        advance(comb.index, comb.buffer.size());
        out += y;
    }
    for (auto& allpass : reverb.allpasses) {
        const float y = allpass.buffer[allpass.index];
        allpass.buffer[allpass.index] = y * kAllPassFeedback + out;
        out = y - out;
        advance(allpass.index, allpass.buffer.size());
    }
    return out;
}

Limiter::Limiter(std::uint32_t rate)
    : fall_coef_(std::exp(-1.0f / (0.002f * static_cast<float>(rate)))),
      rise_coef_(std::exp(-1.0f / (0.2f * static_cast<float>(rate)))) {}

void Limiter::process(std::span<float> left, std::span<float> right) {
    const std::size_t frames = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < frames; ++i) {
        const float peak = std::max(std::abs(left[i]), std::abs(right[i]));
        const float target = peak > kThreshold ? kThreshold / peak : 1.0f;
        const float c = gain_ > target ? fall_coef_ : rise_coef_;
        gain_ = target + (gain_ - target) * c;
        // The smoothed gain alone lets the first milliseconds of a loud chord through (up to
        // the clip rail); never applying more than the frame's own target keeps every frame at
        // or under the threshold, while the smoothed gain still shapes the recovery.
        const float applied = std::min(gain_, target);
        left[i] = std::clamp(left[i] * applied, -1.0f, 1.0f);
        right[i] = std::clamp(right[i] * applied, -1.0f, 1.0f);
    }
}

}  // namespace vorneth
