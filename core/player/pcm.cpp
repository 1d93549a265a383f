#include "core/player/pcm.h"

#include <algorithm>
#include <cmath>

namespace vorneth {

std::vector<std::int16_t> quantize_i16(std::span<const float> samples) {
    std::vector<std::int16_t> out;
    out.reserve(samples.size());
    for (float x : samples) {
        if (std::isnan(x)) {
            out.push_back(0);
            continue;
        }
        const float scaled = std::clamp(x * 32767.0f, -32767.0f, 32767.0f);
        out.push_back(static_cast<std::int16_t>(scaled));
    }
    return out;
}

std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> to_i16_channels(std::span<const float> left,
                                                                                std::span<const float> right) {
    return {quantize_i16(left), quantize_i16(right)};
}

}  // namespace vorneth
