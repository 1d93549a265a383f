#pragma once
// Samples kept for a long time (the soundfont, recordings) are held as signed 16-bit values:
// half the memory of floats, read back as value / 32767.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorneth {

// x × 32767 clamped to ±32767 and truncated toward zero; NaN gives 0. Never yields -32768.
std::vector<std::int16_t> quantize_i16(std::span<const float> samples);

// quantize_i16 of each x × gain (the product rounded to float first), into `out`, which is as
// long as `samples`.
void quantize_scaled_i16(std::span<const float> samples, float gain, std::span<std::int16_t> out);

std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> to_i16_channels(std::span<const float> left,
                                                                                std::span<const float> right);

}  // namespace vorneth
