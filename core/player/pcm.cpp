#include "core/player/pcm.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace vorneth {

namespace {

std::int16_t quantize_one(float x, float gain) {
    const float scaled = x * gain * 32767.0f;
    return std::isnan(scaled) ? 0 : static_cast<std::int16_t>(std::clamp(scaled, -32767.0f, 32767.0f));
}

}  // namespace

void quantize_scaled_i16(std::span<const float> samples, float gain, std::span<std::int16_t> out) {
    assert(out.size() == samples.size());
    // Runs of a fixed length become vector code even where the compiler vectorises only loops
    // that need no remainder; the piano's hundreds of millions of samples all pass here.
    constexpr std::size_t kRun = 16;
    std::size_t i = 0;
    for (; i + kRun <= samples.size(); i += kRun) {
        for (std::size_t j = 0; j < kRun; ++j) out[i + j] = quantize_one(samples[i + j], gain);
    }
    for (; i < samples.size(); ++i) out[i] = quantize_one(samples[i], gain);
}

std::vector<std::int16_t> quantize_i16(std::span<const float> samples) {
    std::vector<std::int16_t> out(samples.size());
    // x × 1 is x itself, NaN included.
    quantize_scaled_i16(samples, 1.0f, out);
    return out;
}

std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> to_i16_channels(std::span<const float> left,
                                                                                std::span<const float> right) {
    return {quantize_i16(left), quantize_i16(right)};
}

}  // namespace vorneth
