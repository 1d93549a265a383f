// One process call: output frame by frame, a new block every hop of output, each block taking its
// input from the point of the call's input proportional to the output frame it falls due at.
#include <algorithm>
#include <cmath>

#include "stretch/engine.h"
#include "stretch/engine_state.h"
#include "stretch/phase_pass.h"

namespace vorneth {

namespace {

constexpr float kSilence = 1e-15f;

struct CallInput {
    const float* const* channels;
    std::int32_t frames;
    std::int32_t fed = 0;  // frames already copied into the input history
};

// Copies the call's input up to frame `until` into the history. Only the newest B + H frames
// matter: anything older would leave the history before it is analysed.
void feed_up_to(StretchEngine& e, CallInput& input, std::int32_t until) {
    const std::int32_t length = std::min(e.block_frames() + e.hop_frames(), until - input.fed);
    const auto n = static_cast<std::size_t>(length);
    for (std::int32_t c = 0; c < e.channels; ++c) {
        e.frame_transform.write_input(static_cast<std::size_t>(c), 0, n, input.channels[c] + (until - length));
    }
    e.frame_transform.advance_input(n);
    input.fed = until;
}

float input_power(const StretchEngine& e, const CallInput& input) {
    float power = 0.0f;
    for (std::int32_t c = 0; c < e.channels; ++c) {
        for (std::int32_t k = 0; k < input.frames; ++k) power += input.channels[c][k] * input.channels[c][k];
    }
    return power;
}

// Long silence costs only a copy: the input is passed straight through (repeated when more output
// than input is asked for).
void bypass(StretchEngine& e, CallInput& input, float* const* outputs, std::int32_t out_frames) {
    if (e.quiet_armed) {
        e.quiet_armed = false;
        e.clear_block_schedule();
        e.clear_bins();
    }
    for (std::int32_t c = 0; c < e.channels; ++c) {
        float* out = outputs[c];
        if (input.frames == 0) {
            std::fill(out, out + out_frames, 0.0f);
            continue;
        }
        for (std::int32_t i = 0; i < out_frames; ++i) out[i] = input.channels[c][i % input.frames];
    }
    feed_up_to(e, input, input.frames);
}

void analyse_into(StretchEngine& e, std::size_t back, std::complex<float> BinState::*field) {
    for (std::int32_t c = 0; c < e.channels; ++c) {
        e.frame_transform.analyse(static_cast<std::size_t>(c), back);
        const auto spectrum = e.frame_transform.spectrum(static_cast<std::size_t>(c));
        BinState* bins = e.channel_bins(c);
        for (std::int32_t b = 0; b < e.bin_count; ++b) bins[b].*field = spectrum[static_cast<std::size_t>(b)];
    }
}

void synthesise_out_spectra(StretchEngine& e) {
    for (std::int32_t c = 0; c < e.channels; ++c) {
        const auto spectrum = e.frame_transform.spectrum(static_cast<std::size_t>(c));
        const BinState* bins = e.channel_bins(c);
        for (std::int32_t b = 0; b < e.bin_count; ++b) spectrum[static_cast<std::size_t>(b)] = bins[b].out_spectrum;
        e.frame_transform.synthesise(static_cast<std::size_t>(c));
    }
}

void run_block(StretchEngine& e, CallInput& input, std::int32_t out_frame, std::int32_t out_frames) {
    e.frames_since_block = 0;
    const float position =
        static_cast<float>(out_frame) * static_cast<float>(input.frames) / static_cast<float>(out_frames);
    const auto offset = static_cast<std::int32_t>(std::round(position));
    const std::int32_t interval = offset - e.last_block_offset;
    e.last_block_offset = offset;
    feed_up_to(e, input, offset);

    const std::int32_t hop = e.hop_frames();
    e.fresh_input = e.seek_pending || interval > 0;
    if (e.fresh_input) e.reanalyse_previous = e.seek_pending || std::abs(interval - hop) > 1;
    e.stretch_factor =
        e.seek_pending ? e.seek_stretch_factor : static_cast<float>(hop) / std::max(static_cast<float>(interval), 1.0f);
    e.seek_pending = false;

    if (e.fresh_input) {
        // Away from rate 1 the previous block's frame lies elsewhere, so the frame exactly one hop
        // back is analysed too: the measured phase advance must span the output hop.
        if (e.reanalyse_previous) analyse_into(e, static_cast<std::size_t>(hop), &BinState::prev_spectrum);
        analyse_into(e, 0, &BinState::spectrum);
    }
    run_phase_pass(e);
    synthesise_out_spectra(e);
}

}  // namespace

void stretch_process(StretchEngine* engine, const float* const* inputs, std::int32_t in_frames, float* const* outputs,
                     std::int32_t out_frames) {
    auto& e = *engine;
    CallInput input{.channels = inputs, .frames = in_frames};
    const bool silent = input_power(e, input) < kSilence;
    if (silent && e.quiet_frames >= 2 * static_cast<std::uint64_t>(e.block_frames())) {
        bypass(e, input, outputs, out_frames);
        return;
    }
    if (silent) {
        e.quiet_frames += static_cast<std::uint64_t>(in_frames);
    } else {
        e.quiet_frames = 0;
        e.quiet_armed = true;
    }

    const auto hop = static_cast<std::uint64_t>(e.hop_frames());
    std::int32_t i = 0;
    while (i < out_frames) {
        if (e.frames_since_block >= hop) run_block(e, input, i, out_frames);
        // Frames up to the next block only drain the accumulator.
        const auto run = static_cast<std::int32_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(out_frames - i), hop - e.frames_since_block));
        for (std::int32_t c = 0; c < e.channels; ++c) {
            e.frame_transform.read_output(static_cast<std::size_t>(c), 0, static_cast<std::size_t>(run),
                                          outputs[c] + i);
        }
        e.frame_transform.advance_output(static_cast<std::size_t>(run));
        e.frames_since_block += static_cast<std::uint64_t>(run);
        i += run;
    }
    feed_up_to(e, input, in_frames);
    e.last_block_offset -= in_frames;
}

}  // namespace vorneth
