#include "stretch/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "base/thread.h"
#include "stretch/engine_state.h"
#include "stretch/stretcher.h"
#include "stretch/tests/aligned_playback.h"

namespace vorneth {
namespace {

using testing::AlignedPlayback;
using testing::Channels;

struct EngineDeleter {
    void operator()(StretchEngine* engine) const { stretch_destroy(engine); }
};
using EnginePtr = std::unique_ptr<StretchEngine, EngineDeleter>;

EnginePtr make_engine(std::int32_t channels, float rate) { return EnginePtr(stretch_create(channels, rate)); }

std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(n);
    for (float& x : out) x = dist(rng);
    return out;
}

// Runs the engine over whole buffers in equal calls; returns the outputs of every channel.
Channels run_calls(StretchEngine* engine, const Channels& input, std::size_t in_per_call, std::size_t out_per_call,
                   std::size_t calls) {
    Channels output(input.size(), std::vector<float>(out_per_call * calls));
    std::vector<const float*> ins(input.size());
    std::vector<float*> outs(input.size());
    for (std::size_t call = 0; call < calls; ++call) {
        for (std::size_t c = 0; c < input.size(); ++c) {
            ins[c] = input[c].data() + call * in_per_call;
            outs[c] = output[c].data() + call * out_per_call;
        }
        stretch_process(engine, ins.data(), static_cast<std::int32_t>(in_per_call), outs.data(),
                        static_cast<std::int32_t>(out_per_call));
    }
    return output;
}

TEST(StretchEngineTest, SizesAndLatenciesFollowTheSampleRate) {
    struct Case {
        float rate;
        std::size_t block, hop, transform;
        std::int32_t latency;
    };
    for (const Case c : {Case{22050, 2646, 661, 3072, 1323},
                         {44100, 5292, 1323, 6144, 2646},
                         {48000, 5760, 1440, 6144, 2880},
                         {96000, 11520, 2880, 12288, 5760}}) {
        const EnginePtr engine = make_engine(2, c.rate);
        EXPECT_EQ(engine->frame_transform.block_frames(), c.block) << c.rate;
        EXPECT_EQ(engine->frame_transform.hop_frames(), c.hop) << c.rate;
        EXPECT_EQ(engine->frame_transform.transform_size(), c.transform) << c.rate;
        EXPECT_EQ(engine->bin_count, static_cast<std::int32_t>(c.transform / 2)) << c.rate;
        EXPECT_EQ(stretch_input_latency(engine.get()), c.latency) << c.rate;
        EXPECT_EQ(stretch_output_latency(engine.get()), c.latency) << c.rate;
    }
    stretch_destroy(nullptr);
}

// ---- The engine across playback rates, as the player drives it -------------------------------

struct RateCase {
    double sample_rate;
    double rate;
};

std::string case_name(const ::testing::TestParamInfo<RateCase>& info) {
    return "sr" + std::to_string(static_cast<int>(info.param.sample_rate)) + "_rate" +
           std::to_string(static_cast<int>(std::lround(info.param.rate * 100)));
}

class RateTableTest : public ::testing::TestWithParam<RateCase> {
protected:
    double sr() const { return GetParam().sample_rate; }
    double rate() const { return GetParam().rate; }
    // Randomised phases (rates under 0.5) smear time a little more.
    double time_tolerance_s() const { return rate() < 0.5 ? 0.010 : 0.005; }

    Channels stretch(const std::vector<float>& mono, double seconds) {
        const Channels source{mono, mono};
        // Seeded, so the random phases of strong slow-downs are the same in every run.
        Stretcher stretcher(2, static_cast<std::uint32_t>(sr()), 20260101);
        AlignedPlayback playback(stretcher, source, 512);
        playback.start_at(0.0, rate());
        Channels out;
        playback.play(static_cast<std::size_t>(seconds * sr() / rate()), rate(), out);
        return out;
    }

    std::size_t frame(double seconds) const { return static_cast<std::size_t>(seconds * sr()); }
};

// Frequency from interpolated rising zero crossings of [from, to).
double crossing_frequency(const std::vector<float>& x, std::size_t from, std::size_t to, double sample_rate) {
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (!(x[i - 1] < 0.0f && x[i] >= 0.0f)) continue;
        const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
        if (first < 0.0) first = at;
        last = at;
        ++crossings;
    }
    return (crossings - 1) * sample_rate / (last - first);
}

// The median of the crossing frequencies of 0.1 s pieces of [from, to). Below rate 0.5 the
// randomised phases let the tone's level dip briefly now and then, and the crossings inside a dip
// count extra half cycles; over a whole span they bias the count upward by up to 0.5 %, while the
// pieces without a dip all give the tone's own frequency.
double measured_frequency(const std::vector<float>& x, std::size_t from, std::size_t to, double sample_rate) {
    const auto piece = static_cast<std::size_t>(0.1 * sample_rate);
    std::vector<double> frequencies;
    for (std::size_t start = from; start + piece <= to; start += piece) {
        frequencies.push_back(crossing_frequency(x, start, start + piece, sample_rate));
    }
    std::sort(frequencies.begin(), frequencies.end());
    return frequencies[frequencies.size() / 2];
}

// First and last frame whose 5 ms RMS exceeds `level`.
std::pair<std::size_t, std::size_t> loud_span(const std::vector<float>& x, double sample_rate, double level) {
    const auto window = static_cast<std::size_t>(0.005 * sample_rate);
    double power = 0.0;
    std::size_t first = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        power += x[i] * x[i];
        if (i >= window) power -= x[i - window] * x[i - window];
        if (std::sqrt(std::max(0.0, power / window)) <= level) continue;
        if (first == 0) first = i - window / 2;
        last = i - window / 2;
    }
    return {first, last};
}

TEST_P(RateTableTest, ToneKeepsPitchAndStretchesInTime) {
    // 440 Hz at half scale from 0.5 s to 2.5 s of a 3.5 s input.
    std::vector<float> tone(frame(3.5));
    for (std::size_t i = frame(0.5); i < frame(2.5); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / sr()));
    }
    const Channels out = stretch(tone, 3.5);
    ASSERT_EQ(out[0].size(), out[1].size());
    ASSERT_GE(out[0].size(), frame(3.5 / rate()));

    const double pitch = measured_frequency(out[0], frame(0.8 / rate()), frame(2.2 / rate()), sr());
    EXPECT_NEAR(pitch, 440.0, 440.0 * 0.005);

    // Half amplitude (RMS 0.177) is crossed where the tone starts and ends, scaled by the rate. The
    // fades span a window of input, so their output length grows as the rate falls.
    const auto [on, off] = loud_span(out[0], sr(), 0.177);
    const double tolerance = 0.01 + 0.01 / rate();
    EXPECT_NEAR(on / sr(), 0.5 / rate(), tolerance);
    EXPECT_NEAR(off / sr(), 2.5 / rate(), tolerance);

    // Identical channels in, identical channels out (far below audibility).
    float difference = 0.0f;
    for (std::size_t i = 0; i < out[0].size(); ++i) difference = std::max(difference, std::abs(out[0][i] - out[1][i]));
    EXPECT_LT(difference, 0.5f * 1e-3f);
}

TEST_P(RateTableTest, ClickSpacingScalesWithTheRate) {
    // Ten clicks 0.3 s apart from 0.4 s on.
    constexpr int kClicks = 10;
    std::vector<float> clicks(frame(3.5));
    for (int k = 0; k < kClicks; ++k) clicks[frame(0.4 + 0.3 * k)] = 1.0f;
    const Channels out = stretch(clicks, 3.5);

    // Each click's energy centroid, searched within a third of the spacing.
    std::vector<double> at;
    for (int k = 0; k < kClicks; ++k) {
        const double expected = (0.4 + 0.3 * k) / rate() * sr();
        const double reach = 0.1 / rate() * sr();
        double weight = 0.0;
        double moment = 0.0;
        for (auto i = static_cast<std::size_t>(expected - reach); i < static_cast<std::size_t>(expected + reach); ++i) {
            const double e = static_cast<double>(out[0][i]) * out[0][i];
            weight += e;
            moment += e * static_cast<double>(i);
        }
        ASSERT_GT(weight, 0.0) << "click " << k;
        at.push_back(moment / weight);
        EXPECT_NEAR(at.back() / sr(), expected / sr(), time_tolerance_s()) << "click " << k;
    }
    const double spacing = (at.back() - at.front()) / (kClicks - 1) / sr();
    EXPECT_NEAR(spacing, 0.3 / rate(), 0.3 / rate() * 0.005);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateTableTest,
                         ::testing::Values(RateCase{44100, 0.25}, RateCase{44100, 0.5}, RateCase{44100, 0.75},
                                           RateCase{44100, 1.0}, RateCase{44100, 1.5}, RateCase{44100, 2.0},
                                           RateCase{48000, 0.25}, RateCase{48000, 0.5}, RateCase{48000, 0.75},
                                           RateCase{48000, 1.0}, RateCase{48000, 1.5}, RateCase{48000, 2.0}),
                         case_name);

TEST(StretchEngineTest, AtRateOneAlignedOutputLinesUpWithInput) {
    for (const double sr : {44100.0, 48000.0}) {
        const auto frames = static_cast<std::size_t>(2.0 * sr);
        const Channels source{noise(frames, 3), noise(frames, 4)};
        Stretcher stretcher(2, static_cast<std::uint32_t>(sr));
        AlignedPlayback playback(stretcher, source, 480);
        const double start = 0.5 * sr;
        playback.start_at(start, 1.0);
        Channels out;
        playback.play(frames - static_cast<std::size_t>(start) - 4800, 1.0, out);

        // Output frame i should be source frame start + i: find the best lag near 0.
        int best_lag = 0;
        double best = -1.0;
        for (int lag = -20; lag <= 20; ++lag) {
            double dot = 0.0;
            for (std::size_t i = 2000; i < out[0].size() - 2000; ++i) {
                dot += out[0][i] * source[0][static_cast<std::size_t>(start + static_cast<double>(i) - lag)];
            }
            if (dot > best) {
                best = dot;
                best_lag = lag;
            }
        }
        EXPECT_LE(std::abs(best_lag), 2) << sr;
    }
}

// ---- Silence ------------------------------------------------------------------------------------

TEST(StretchEngineTest, LongSilenceBypassesAfterTwoBlocks) {
    const EnginePtr engine = make_engine(2, 44100);
    const std::int32_t block = engine->block_frames();
    constexpr std::size_t kCall = 1000;
    // Sound first, then a whisper far below the silence threshold, distinguishable from zeros.
    const Channels loud{noise(kCall, 5), noise(kCall, 6)};
    run_calls(engine.get(), loud, kCall, kCall, 1);

    const Channels quiet{noise(kCall, 7, 1e-10f), noise(kCall, 8, 1e-10f)};
    const auto processed_calls = static_cast<std::size_t>((2 * block + kCall - 1) / kCall);
    for (std::size_t call = 0; call < processed_calls; ++call) {
        const Channels out = run_calls(engine.get(), quiet, kCall, kCall, 1);
        EXPECT_NE(out[0], quiet[0]) << "call " << call << " is still processed";
    }
    EXPECT_GE(engine->quiet_frames, 2u * static_cast<std::uint64_t>(block));
    EXPECT_TRUE(engine->quiet_armed);

    // From here the input passes straight through, repeated when more output is asked for.
    const Channels out = run_calls(engine.get(), quiet, kCall, 2 * kCall, 1);
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < 2 * kCall; ++i) ASSERT_EQ(out[c][i], quiet[c][i % kCall]) << c << " " << i;
    }
    EXPECT_FALSE(engine->quiet_armed);
    EXPECT_EQ(engine->frames_since_block, kNoBlockYet);

    // No input at all gives zeros; sound resumes processing with a block at its first frame.
    const Channels none{{}, {}};
    std::array<float, 64> left{};
    std::array<float, 64> right{};
    left.fill(1.0f);
    right.fill(1.0f);
    std::array<float*, 2> outs{left.data(), right.data()};
    std::array<const float*, 2> ins{none[0].data(), none[1].data()};
    stretch_process(engine.get(), ins.data(), 0, outs.data(), 64);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float x) { return x == 0.0f; }));
    run_calls(engine.get(), loud, kCall, kCall, 1);
    EXPECT_TRUE(engine->quiet_armed);
    EXPECT_EQ(engine->quiet_frames, 0u);
    EXPECT_LT(engine->frames_since_block, static_cast<std::uint64_t>(engine->hop_frames()));
}

// ---- Block schedule -----------------------------------------------------------------------------

TEST(StretchEngineTest, BlockScheduleAtTheEdges) {
    const EnginePtr engine = make_engine(1, 44100);
    const std::int32_t hop = engine->hop_frames();
    const Channels input{noise(40000, 9)};

    // The first output frame after creation starts a block with fresh input.
    run_calls(engine.get(), input, 100, 100, 1);
    EXPECT_TRUE(engine->fresh_input);
    EXPECT_TRUE(engine->reanalyse_previous);
    EXPECT_EQ(engine->frames_since_block, 100u);
    EXPECT_EQ(engine->last_block_offset, -100);

    // No output: the input is only fed.
    run_calls(engine.get(), input, 300, 0, 1);
    EXPECT_EQ(engine->last_block_offset, -400);
    EXPECT_EQ(engine->frames_since_block, 100u);

    // Rate 0.5: blocks about H/2 apart, each reanalysed, stretch factor about 2.
    run_calls(engine.get(), input, static_cast<std::size_t>(hop), 2 * static_cast<std::size_t>(hop), 4);
    EXPECT_TRUE(engine->reanalyse_previous);
    EXPECT_NEAR(engine->stretch_factor, 2.0f, 0.01f);

    // Rate 1 settles on reusing the previous spectrum.
    run_calls(engine.get(), input, static_cast<std::size_t>(hop), static_cast<std::size_t>(hop), 4);
    EXPECT_FALSE(engine->reanalyse_previous);
    EXPECT_NEAR(engine->stretch_factor, 1.0f, 0.001f);

    // A seek makes the next block start afresh at the seek's stretch factor, even at rate 1.
    std::array<const float*, 1> seek_input{input[0].data()};
    stretch_seek(engine.get(), seek_input.data(), 10000, 0.8);
    EXPECT_TRUE(engine->seek_pending);
    EXPECT_FLOAT_EQ(engine->seek_stretch_factor, 1.25f);
    run_calls(engine.get(), input, static_cast<std::size_t>(hop), static_cast<std::size_t>(hop), 1);
    EXPECT_FALSE(engine->seek_pending);
    EXPECT_TRUE(engine->reanalyse_previous);
    EXPECT_FLOAT_EQ(engine->stretch_factor, 1.25f);

    // No input: the first block may still see fresh input, later ones resynthesise at factor H.
    run_calls(engine.get(), Channels{{}}, 0, 3 * static_cast<std::size_t>(hop), 1);
    EXPECT_FALSE(engine->fresh_input);
    EXPECT_FLOAT_EQ(engine->stretch_factor, static_cast<float>(hop));
    EXPECT_EQ(engine->quiet_frames, 0u);
}

// ---- Seek and reset -----------------------------------------------------------------------------

TEST(StretchEngineTest, SeekStretchFactorFollowsTheRate) {
    const EnginePtr engine = make_engine(1, 44100);
    struct Case {
        double rate;
        float factor;
    };
    const std::vector<float> input(10, 0.25f);
    std::array<const float*, 1> inputs{input.data()};
    for (const Case c : {Case{1.0, 1.0f}, {0.5, 2.0f}, {2.0, 0.5f}, {0.0, 1323.0f}}) {
        stretch_seek(engine.get(), inputs.data(), static_cast<std::int32_t>(input.size()), c.rate);
        EXPECT_FLOAT_EQ(engine->seek_stretch_factor, c.factor) << c.rate;
    }
}

TEST(StretchEngineTest, EmptySeekLeavesTheQuietStateAlone) {
    const EnginePtr engine = make_engine(1, 44100);
    engine->quiet_frames = 12345;
    engine->quiet_armed = false;
    std::array<const float*, 1> inputs{nullptr};
    stretch_seek(engine.get(), inputs.data(), 0, 1.0);
    EXPECT_EQ(engine->quiet_frames, 12345u);
    EXPECT_FALSE(engine->quiet_armed);
    EXPECT_TRUE(engine->seek_pending);

    const std::vector<float> sound(5, 0.5f);
    inputs[0] = sound.data();
    stretch_seek(engine.get(), inputs.data(), 5, 1.0);
    EXPECT_EQ(engine->quiet_frames, 0u);
    EXPECT_TRUE(engine->quiet_armed);
}

// Output after seek(n frames) and a process call, for an engine freshly reset.
std::vector<float> output_after_seek(StretchEngine* engine, const std::vector<float>& history, std::size_t skip,
                                     const std::vector<float>& next) {
    stretch_reset(engine);
    std::array<const float*, 1> seek_input{history.data() + skip};
    stretch_seek(engine, seek_input.data(), static_cast<std::int32_t>(history.size() - skip), 0.75);
    return run_calls(engine, Channels{next}, 3000, 4000, 2)[0];
}

TEST(StretchEngineTest, SeekUsesOnlyTheNewestBlockAndHop) {
    const EnginePtr engine = make_engine(1, 44100);
    const std::size_t keep = static_cast<std::size_t>(engine->block_frames() + engine->hop_frames());
    std::vector<float> history = noise(keep + 5000, 10);
    const std::vector<float> next = noise(6000, 11);
    const std::vector<float> from_all = output_after_seek(engine.get(), history, 0, next);
    const std::vector<float> from_newest = output_after_seek(engine.get(), history, 5000, next);
    EXPECT_EQ(from_all, from_newest);

    // Older frames than block + hop never matter; the newest ones do.
    std::fill(history.begin(), history.begin() + 5000, 0.9f);
    EXPECT_EQ(output_after_seek(engine.get(), history, 0, next), from_all);
    history.back() = 0.9f;
    EXPECT_NE(output_after_seek(engine.get(), history, 0, next), from_all);
}

TEST(StretchEngineTest, ResetForgetsEverythingButTheConfiguration) {
    const Channels input{noise(30000, 12), noise(30000, 13)};
    const EnginePtr fresh = make_engine(2, 48000);
    const Channels expected = run_calls(fresh.get(), input, 700, 800, 30);

    const EnginePtr used = make_engine(2, 48000);
    run_calls(used.get(), Channels{noise(9000, 14), noise(9000, 15)}, 900, 500, 10);
    std::array<const float*, 2> seek_input{input[1].data(), input[0].data()};
    stretch_seek(used.get(), seek_input.data(), 4000, 0.6);
    stretch_reset(used.get());
    EXPECT_EQ(run_calls(used.get(), input, 700, 800, 30), expected);
}

// Below rate 0.5 the phase pass draws random comparison points, seeded from the operating system.
TEST(StretchEngineTest, SlowRatesDifferBetweenEnginesUnlessSeededAlike) {
    const Channels input{noise(20000, 16)};
    const EnginePtr a = make_engine(1, 44100);
    const EnginePtr b = make_engine(1, 44100);
    EXPECT_NE(run_calls(a.get(), input, 250, 1000, 20), run_calls(b.get(), input, 250, 1000, 20));

    const EnginePtr c(stretch_create_seeded(1, 44100, 99));
    const EnginePtr d(stretch_create_seeded(1, 44100, 99));
    const EnginePtr e(stretch_create_seeded(1, 44100, 100));
    const Channels from_c = run_calls(c.get(), input, 250, 1000, 20);
    EXPECT_EQ(from_c, run_calls(d.get(), input, 250, 1000, 20));
    EXPECT_NE(from_c, run_calls(e.get(), input, 250, 1000, 20));
}

// ---- Wrapper ------------------------------------------------------------------------------------

TEST(StretcherTest, UsesTheShorterSlicesAndLeavesExtraOutputAlone) {
    Stretcher stretcher(2, 44100);
    EXPECT_EQ(stretcher.input_latency(), 2646);
    EXPECT_EQ(stretcher.output_latency(), 2646);
    const std::vector<float> left = noise(3000, 17);
    const std::vector<float> right = noise(2000, 18);
    std::vector<float> out_left(500, 7.0f);
    std::vector<float> out_right(400, 7.0f);
    const std::array<std::span<const float>, 2> ins{std::span<const float>(left), std::span<const float>(right)};
    const std::array<std::span<float>, 2> outs{std::span<float>(out_left), std::span<float>(out_right)};
    stretcher.seek(ins, 1.0);
    stretcher.process(ins, outs);
    EXPECT_TRUE(std::all_of(out_left.begin() + 400, out_left.end(), [](float x) { return x == 7.0f; }));
    EXPECT_TRUE(std::none_of(out_left.begin(), out_left.begin() + 400, [](float x) { return x == 7.0f; }));

    // Same result from the raw engine fed 2000 frames in and 400 out.
    const EnginePtr engine = make_engine(2, 44100);
    std::array<const float*, 2> raw_in{left.data(), right.data()};
    stretch_seek(engine.get(), raw_in.data(), 2000, 1.0);
    const Channels raw = run_calls(engine.get(), Channels{{left.begin(), left.begin() + 2000}, right}, 2000, 400, 1);
    EXPECT_EQ(std::vector<float>(out_right.begin(), out_right.end()), raw[1]);
}

TEST(StretcherTest, WrongChannelCountIsFatal) {
    Stretcher stretcher(2, 44100);
    const std::vector<float> samples(10);
    const std::array<std::span<const float>, 1> one{std::span<const float>(samples)};
    try {
        stretcher.seek(one, 1.0);
        FAIL() << "no fatal error";
    } catch (const FatalError& error) {
        EXPECT_STREQ(error.what(), "channel count");
    }
}

}  // namespace
}  // namespace vorneth
