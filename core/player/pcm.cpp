#include "core/player/pcm.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace vorneth {

void quantize_scaled_i16(std::span<const float> samples, float gain, std::span<std::int16_t> out) {
    assert(out.size() == samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float scaled = samples[i] * gain * 32767.0f;
        out[i] = std::isnan(scaled) ? 0 : static_cast<std::int16_t>(std::clamp(scaled, -32767.0f, 32767.0f));
    }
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
