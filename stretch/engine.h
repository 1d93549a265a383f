#pragma once
// The time-stretch engine: a phase vocoder that plays its input at any rate without changing its
// pitch. Each process call consumes some input frames and writes some output frames; their ratio
// is the playback rate of that call. Only the opaque handle, numbers and channel arrays (one
// buffer of 32-bit float samples per channel) cross this interface. Nothing is allocated after
// `stretch_create`; calls on one handle must not overlap.
#include <cstdint>

namespace vorneth {

struct StretchEngine;

// Block length 0.12 s and hop 0.03 s of `sample_rate`. The random draws of strong slow-downs are
// seeded from the operating system.
StretchEngine* stretch_create(std::int32_t channels, float sample_rate);
// The same with the random draws seeded by `seed`, so that a run can be repeated exactly (tests).
StretchEngine* stretch_create_seeded(std::int32_t channels, float sample_rate, std::uint32_t seed);
// A null handle is ignored.
void stretch_destroy(StretchEngine* engine);

// Input frames between a block's analysis centre and the end of the input handed in.
std::int32_t stretch_input_latency(const StretchEngine* engine);
// Output frames between a block's synthesis and its centre reaching the output.
std::int32_t stretch_output_latency(const StretchEngine* engine);

// Forgets history, spectra, output in progress and block timing; keeps the configuration.
void stretch_reset(StretchEngine* engine);

// Loads `frames` frames as input history so the next block starts cleanly there at `rate`.
void stretch_seek(StretchEngine* engine, const float* const* inputs, std::int32_t frames, double rate);

// Consumes `in_frames` input frames and writes exactly `out_frames` frames to every output channel.
void stretch_process(StretchEngine* engine, const float* const* inputs, std::int32_t in_frames, float* const* outputs,
                     std::int32_t out_frames);

}  // namespace vorneth
