#pragma once
// The two small heads that read the core model's context vectors of an interval's first and last
// frame: the velocity head (128 classes) and the refinement head (onset and offset shifts, and
// whether the onset and the end are real).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transcribe/weights.h"

namespace vorneth {

inline constexpr std::size_t kContextWidth = 256;

// out[r] = sum_j weights[r*cols + j] * x[j] + bias[r] (sum from -0.0, j below cols and |x|), for r
// below rows, |bias| and |out|; other entries of `out` are left as they are.
void dense_layer(const DenseLayer& layer, std::span<const float> x, std::span<float> out);

float gelu(float z);

// The shift of a frame position in [-0.5, 0.5] from a head output: the mean of a density
// proportional to e^(lambda t) on [-0.5, 0.5], a little stretched and clamped.
double refine_shift(float lambda);

struct HeadAnswer {
    std::uint8_t velocity;
    std::array<float, kRefineOutputs> refine;  // onset shift, offset shift, real onset, real end
};

// The heads' buffers, zeroed per window and reused for every interval in it.
class Heads {
public:
    explicit Heads(const Transcriber& transcriber);
    void reset();
    // The answer for the interval begin..end of the track whose context vectors start at
    // ctx[(track * frames + frame) * 256].
    HeadAnswer run(std::span<const float> ctx, std::size_t frames, std::size_t track, std::size_t begin,
                   std::size_t end);

private:
    const Transcriber& transcriber_;
    std::vector<float> input_;
    std::vector<float> hidden_;
    std::vector<float> logits_;
    std::vector<float> refine_;
};

}  // namespace vorneth
