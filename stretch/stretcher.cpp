/*
 * Adapts span-based audio calls to the pointer-and-length functions of the stretch engine, which
 * is created on construction and destroyed with the object. Seek and process both refill the same
 * member pointer arrays before handing them on, so calls on one object must not overlap.
 */
#include "stretch/stretcher.h"

#include <algorithm>
#include <limits>

#include "base/thread.h"

namespace vorneth {

namespace {

template <typename Span>
std::int32_t shortest(std::span<const Span> slices) {
    // Starting from the 32-bit maximum keeps the final cast in range even for longer slices;
    // slices of 512 and 480 frames give 480.
    std::size_t frames = std::numeric_limits<std::int32_t>::max();
    for (const auto& slice : slices) frames = std::min(frames, slice.size());
    return static_cast<std::int32_t>(frames);
}

}  // namespace

Stretcher::Stretcher(std::size_t channels, std::uint32_t sample_rate)
    : Stretcher(channels, stretch_create(static_cast<std::int32_t>(channels), static_cast<float>(sample_rate))) {}

Stretcher::Stretcher(std::size_t channels, std::uint32_t sample_rate, std::uint32_t seed)
    : Stretcher(channels,
                stretch_create_seeded(static_cast<std::int32_t>(channels), static_cast<float>(sample_rate), seed)) {}

Stretcher::Stretcher(std::size_t channels, StretchEngine* engine)
    : input_ptrs_(channels, nullptr), output_ptrs_(channels, nullptr), engine_(engine), channels_(channels) {}

Stretcher::~Stretcher() { stretch_destroy(engine_); }

std::int32_t Stretcher::input_latency() const { return stretch_input_latency(engine_); }

std::int32_t Stretcher::output_latency() const { return stretch_output_latency(engine_); }

void Stretcher::reset() { stretch_reset(engine_); }

void Stretcher::seek(std::span<const std::span<const float>> inputs, double rate) {
    // The check has to come first, because the loop indexes the slices by the stored channel
    // count.
    if (inputs.size() != channels_) fatal("channel count");
    for (std::size_t c = 0; c < channels_; ++c) input_ptrs_[c] = inputs[c].data();
    stretch_seek(engine_, input_ptrs_.data(), shortest(inputs), rate);
}

void Stretcher::process(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs) {
    if (inputs.size() != channels_ || outputs.size() != channels_) fatal("channel count");
    for (std::size_t c = 0; c < channels_; ++c) {
        input_ptrs_[c] = inputs[c].data();
        output_ptrs_[c] = outputs[c].data();
    }
    // The two lengths are measured separately because their ratio sets the speed: 960 frames in
    // and 480 out play at double rate.
    stretch_process(engine_, input_ptrs_.data(), shortest(inputs), output_ptrs_.data(), shortest(outputs));
}

}  // namespace vorneth
