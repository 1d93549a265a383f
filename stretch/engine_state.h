#pragma once
// The engine object behind the opaque handle of stretch/engine.h. Only the engine's own sources
// and its tests include this header.
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "stretch/frame_transform.h"

namespace vorneth {

struct BinState {
    std::complex<float> spectrum;       // newest analysed frame
    std::complex<float> prev_spectrum;  // the frame one hop earlier
    std::complex<float> out_spectrum;   // to be synthesised
    float energy = 0.0f;                // |spectrum|^2
};

struct BinEstimate {
    float energy = 0.0f;
    std::complex<float> spectrum;
};

// The phase pass's per-bin terms that do not depend on this block's finished bins; computed for all
// bins first so that only a short chain of work remains sequential.
struct BinVote {
    std::int32_t loudest = 0;
    std::complex<float> from_below;      // multiplies the finished output one bin below
    std::complex<float> from_far_below;  // multiplies the finished output J bins below
    std::complex<float> from_above;      // the votes of the bins above, complete
};

inline constexpr std::uint64_t kNoBlockYet = std::numeric_limits<std::uint64_t>::max();

struct StretchEngine {
    StretchEngine(std::int32_t channel_count, const FrameTransformConfig& config, std::uint32_t seed);

    // The block in progress.
    std::uint64_t frames_since_block = kNoBlockYet;
    bool fresh_input = false;
    bool reanalyse_previous = false;
    float stretch_factor = 0.0f;

    // Silence detection.
    std::uint64_t quiet_frames = 0;
    bool quiet_armed = true;

    FrameTransform frame_transform;
    std::vector<float> scratch;  // one channel of seek input, B + H frames
    std::int32_t channels;
    std::int32_t bin_count;
    // Input offset of the last block, relative to the first input frame of the current call.
    std::int32_t last_block_offset = -1;
    bool seek_pending = false;
    float seek_stretch_factor = 1.0f;

    std::vector<BinState> bins;          // channel * bin_count + bin
    std::vector<BinEstimate> estimates;  // same indexing
    std::vector<BinVote> votes;          // one per bin, scratch of the phase pass
    std::mt19937 rng;

    std::int32_t block_frames() const { return static_cast<std::int32_t>(frame_transform.block_frames()); }
    std::int32_t hop_frames() const { return static_cast<std::int32_t>(frame_transform.hop_frames()); }
    BinState* channel_bins(std::int32_t channel) { return bins.data() + channel * bin_count; }
    void clear_block_schedule();
    void clear_bins();
};

inline float squared_magnitude(std::complex<float> z) { return z.real() * z.real() + z.imag() * z.imag(); }

}  // namespace vorneth
