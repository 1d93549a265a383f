/*
 * Sets up, resets and seeks the time-stretch engine and reports its delays. The configuration is
 * derived from the sample rate once, and the constructor sizes its buffers from it. Reset clears
 * signal and schedule state, while seek loads input into the history and leaves a pending flag and
 * a stretch factor behind. The caller owns the handle from creation until stretch_destroy().
 */
#include "stretch/engine.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/thread.h"
#include "stretch/engine_state.h"

namespace vorneth {

namespace {

constexpr float kResetWindowWeight = 0.1f;
constexpr float kSilence = 1e-15f;

// Each engine draws its own seed, so the randomised phases differ from run to run.
std::uint32_t seed_from_os() {
    std::uint32_t seed = 0;
    for (;;) {
        // An interrupted or short read is tried again.
        const ssize_t got = getrandom(&seed, sizeof seed, 0);
        if (got == static_cast<ssize_t>(sizeof seed)) return seed;
        if (got < 0 && errno != EINTR) fatal(std::string("stretch: no random seed: ") + std::strerror(errno));
    }
}

// At 48000 Hz the block is 5760 frames and the hop 1440, a quarter of it. The history ring then
// holds 5760 + 1441 = 7201 frames, enough for the 7200 that stretch_seek() writes in one go.
FrameTransformConfig config_for_rate(std::int32_t channels, float sample_rate) {
    const double rate = sample_rate;
    const auto block = static_cast<std::size_t>(rate * 0.12);
    const auto hop = static_cast<std::size_t>(rate * 0.03);
    const auto count = static_cast<std::size_t>(channels);
    return {.in_channels = count,
            .out_channels = count,
            .block_frames = block,
            .extra_history = hop + 1,
            .hop_frames = hop};
}

}  // namespace

// Members are initialised in the order they are declared: frame_transform must stay ahead of
// bin_count, bins and votes, and bins ahead of estimates.
StretchEngine::StretchEngine(std::int32_t channel_count, const FrameTransformConfig& config, std::uint32_t seed)
    : frame_transform(config),
      scratch(config.block_frames + config.hop_frames),
      channels(channel_count),
      bin_count(static_cast<std::int32_t>(frame_transform.bin_count())),
      bins(static_cast<std::size_t>(channel_count) * frame_transform.bin_count()),
      estimates(bins.size()),
      votes(frame_transform.bin_count()),
      rng(seed) {
    frame_transform.reset(kResetWindowWeight);
}

void StretchEngine::clear_block_schedule() {
    frames_since_block = kNoBlockYet;
    fresh_input = false;
    reanalyse_previous = false;
    stretch_factor = 0.0f;
}

void StretchEngine::clear_bins() { std::fill(bins.begin(), bins.end(), BinState{}); }

StretchEngine* stretch_create(std::int32_t channels, float sample_rate) {
    return stretch_create_seeded(channels, sample_rate, seed_from_os());
}

StretchEngine* stretch_create_seeded(std::int32_t channels, float sample_rate, std::uint32_t seed) {
    return new StretchEngine(channels, config_for_rate(channels, sample_rate), seed);
}

void stretch_destroy(StretchEngine* engine) { delete engine; }

std::int32_t stretch_input_latency(const StretchEngine* engine) {
    return static_cast<std::int32_t>(engine->frame_transform.block_frames() -
                                     engine->frame_transform.analysis_centre());
}

std::int32_t stretch_output_latency(const StretchEngine* engine) {
    return static_cast<std::int32_t>(engine->frame_transform.synthesis_centre());
}

// rng keeps its position, so a reset does not repeat the random draws.
void stretch_reset(StretchEngine* engine) {
    engine->frame_transform.reset(kResetWindowWeight);
    engine->last_block_offset = -1;
    engine->clear_bins();
    engine->quiet_frames = 0;
    engine->clear_block_schedule();
    engine->seek_pending = false;
}

void stretch_seek(StretchEngine* engine, const float* const* inputs, std::int32_t frames, double rate) {
    auto& e = *engine;
    const std::int32_t span = e.block_frames() + e.hop_frames();
    // Just the last block plus hop is used. Of 10000 frames with a span of 7200, start is 2800; of
    // 1000 frames, all are copied to the end of scratch, behind 6200 zeros.
    const std::int32_t start = std::max(0, frames - span);
    const std::int32_t copied = frames - start;
    float power = 0.0f;
    for (std::int32_t c = 0; c < e.channels; ++c) {
        // Older history than the caller handed in stays silent.
        std::fill(e.scratch.begin(), e.scratch.end(), 0.0f);
        float* tail = e.scratch.data() + (span - copied);
        for (std::int32_t k = 0; k < copied; ++k) {
            const float x = inputs[c][start + k];
            tail[k] = x;
            power += x * x;
        }
        e.frame_transform.write_input(static_cast<std::size_t>(c), 0, e.scratch.size(), e.scratch.data());
    }
    // The write position is shared by the channels, so it moves once, after all of them are
    // written.
    e.frame_transform.advance_input(e.scratch.size());
    if (power >= kSilence) {
        e.quiet_frames = 0;
        e.quiet_armed = true;
    }
    e.seek_pending = true;
    const double hop = e.hop_frames();
    // Rate 0.5 gives 2. Rate 0, which cannot be divided by, gives the hop; the two branches meet
    // at a rate of 1 / hop.
    e.seek_stretch_factor = static_cast<float>(hop * rate > 1.0 ? 1.0 / rate : hop);
}

}  // namespace vorneth
