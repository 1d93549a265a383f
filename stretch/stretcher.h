#pragma once
// Owning wrapper around one time-stretch engine for callers that hold their audio in spans. Its
// pointer arrays are sized at creation, so seek and process allocate nothing.
#include <cstdint>
#include <span>
#include <vector>

#include "stretch/engine.h"

namespace vorneth {

class Stretcher {
public:
    Stretcher(std::size_t channels, std::uint32_t sample_rate);
    // With the engine's random draws seeded by `seed` (repeatable runs, for tests).
    Stretcher(std::size_t channels, std::uint32_t sample_rate, std::uint32_t seed);
    ~Stretcher();
    Stretcher(const Stretcher&) = delete;
    Stretcher& operator=(const Stretcher&) = delete;

    std::int32_t input_latency() const;
    std::int32_t output_latency() const;
    void reset();
    // The engine gets the shorter slice's length; each call needs exactly one slice per channel.
    void seek(std::span<const std::span<const float>> inputs, double rate);
    // Extra frames of a longer output slice are left untouched.
    void process(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs);

private:
    Stretcher(std::size_t channels, StretchEngine* engine);

    std::vector<const float*> input_ptrs_;
    std::vector<float*> output_ptrs_;
    StretchEngine* engine_;
    std::size_t channels_;
};

}  // namespace vorneth
