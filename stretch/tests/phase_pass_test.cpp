#include "stretch/phase_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "stretch/engine.h"
#include "stretch/engine_state.h"

namespace vorneth {
namespace {

using Complex = std::complex<float>;

struct EngineDeleter {
    void operator()(StretchEngine* engine) const { stretch_destroy(engine); }
};
using EnginePtr = std::unique_ptr<StretchEngine, EngineDeleter>;

// An engine whose bins hold random spectra, previous spectra, output phases and estimates.
EnginePtr engine_with_random_bins(std::int32_t channels, unsigned seed) {
    EnginePtr engine(stretch_create(channels, 48000));
    std::mt19937 rng(seed);
    std::normal_distribution<float> value(0.0f, 50.0f);
    for (BinState& bin : engine->bins) {
        bin.spectrum = {value(rng), value(rng)};
        bin.prev_spectrum = {value(rng), value(rng)};
        bin.out_spectrum = {value(rng), value(rng)};
    }
    for (BinEstimate& estimate : engine->estimates) estimate.energy = std::abs(value(rng)) * 100.0f;
    engine->rng.seed(seed);
    return engine;
}

// The pass written out step by step and bin by bin, straight from its definition.
struct ReferencePass {
    std::int32_t channels;
    std::int32_t count;
    std::vector<BinState> bins;
    std::vector<BinEstimate> estimates;
    std::mt19937 rng;

    explicit ReferencePass(const StretchEngine& e)
        : channels(e.channels), count(e.bin_count), bins(e.bins), estimates(e.estimates), rng(e.rng) {}

    BinState& bin(std::int32_t c, std::int32_t b) { return bins[c * count + b]; }
    BinEstimate& estimate(std::int32_t c, std::int32_t b) { return estimates[c * count + b]; }

    static float power(Complex z) { return z.real() * z.real() + z.imag() * z.imag(); }

    Complex interpolated(std::int32_t c, float p) {
        const auto k = static_cast<std::int32_t>(std::floor(p));
        const float w = p - static_cast<float>(k);
        Complex v{};
        if (k >= 0 && k < count) v += bin(c, k).spectrum * (1.0f - w);
        if (k + 1 >= 0 && k + 1 < count) v += bin(c, k + 1).spectrum * w;
        return v;
    }

    void run(bool fresh, float factor, std::size_t n, std::size_t hop) {
        const float f = std::max(0.5f, factor);
        const bool random = f > 2.0f;
        const float lo = random ? 4.0f - f : -f;
        const auto j = static_cast<std::int32_t>(std::round(static_cast<float>(n) / static_cast<float>(hop)));
        const auto draw = [&] {
            if (!random) return f;
            const auto x = static_cast<std::uint32_t>(rng());
            return lo + (static_cast<float>(x >> 8) * 0x1p-24f) * (f - lo);
        };
        if (fresh) {
            // The rotation is built up by multiplication in single precision, as the engine does.
            const double start = (0.5 / static_cast<double>(n)) * static_cast<double>(hop) * 2.0 * std::numbers::pi;
            const double step = ((1.5 / static_cast<double>(n)) - (0.5 / static_cast<double>(n))) *
                                static_cast<double>(hop) * 2.0 * std::numbers::pi;
            const Complex advance(static_cast<float>(std::cos(step)), static_cast<float>(std::sin(step)));
            for (std::int32_t c = 0; c < channels; ++c) {
                Complex r(static_cast<float>(std::cos(start)), static_cast<float>(std::sin(start)));
                for (std::int32_t b = 0; b < count; ++b) {
                    bin(c, b).out_spectrum *= r;
                    bin(c, b).prev_spectrum *= r;
                    r *= advance;
                }
            }
        }
        for (std::int32_t c = 0; c < channels; ++c) {
            for (std::int32_t b = 0; b < count; ++b) {
                BinState& s = bin(c, b);
                s.energy = power(s.spectrum);
                const float prev_e = estimate(c, b).energy;
                estimate(c, b) = {s.energy, s.spectrum};
                s.out_spectrum =
                    s.out_spectrum * (s.spectrum * std::conj(s.prev_spectrum)) / (std::max(s.energy, prev_e) + 1e-15f);
            }
        }
        for (std::int32_t b = 0; b < count; ++b) {
            std::int32_t m = 0;
            for (std::int32_t c = 1; c < channels; ++c) {
                if (estimate(c, b).energy > estimate(m, b).energy) m = c;
            }
            const Complex s = estimate(m, b).spectrum;
            // Votes from above, then from below (the order of the sum is free; this is the
            // engine's, so that rounding agrees).
            Complex below{};
            Complex below_far{};
            if (b >= 1) {
                const float e = draw();
                below = s * std::conj(interpolated(m, static_cast<float>(b) - e));
                if (b >= j)
                    below_far = s * std::conj(interpolated(m, static_cast<float>(b) - static_cast<float>(j) * e));
            }
            Complex acc{};
            if (b < count - 1) {
                const float e = draw();
                acc = bin(m, b + 1).out_spectrum *
                      std::conj(estimate(m, b + 1).spectrum *
                                std::conj(interpolated(m, static_cast<float>(b) + 1.0f - e)));
                if (b < count - j) {
                    const float p = static_cast<float>(b) + static_cast<float>(j) - static_cast<float>(j) * e;
                    acc += bin(m, b + j).out_spectrum *
                           std::conj(estimate(m, b + j).spectrum * std::conj(interpolated(m, p)));
                }
            }
            if (b >= 1) acc += bin(m, b - 1).out_spectrum * below;
            if (b >= j) acc += bin(m, b - j).out_spectrum * below_far;
            float norm = power(acc);
            if (norm <= 1e-15f) {
                acc = s;
                norm = power(s) + 1e-15f;
            }
            bin(m, b).out_spectrum = acc * std::sqrt(estimate(m, b).energy / norm);
            for (std::int32_t k = 0; k < channels; ++k) {
                if (k == m) continue;
                Complex q = bin(m, b).out_spectrum * (estimate(k, b).spectrum * std::conj(s));
                float qn = power(q);
                if (qn <= 1e-15f) {
                    q = estimate(k, b).spectrum;
                    qn = power(q) + 1e-15f;
                }
                bin(k, b).out_spectrum = q * std::sqrt(estimate(k, b).energy / qn);
            }
        }
        if (fresh) {
            for (BinState& s : bins) s.prev_spectrum = s.spectrum;
        }
    }
};

struct PassCase {
    std::int32_t channels;
    float factor;
    bool fresh;
};

class PhasePassTest : public ::testing::TestWithParam<PassCase> {};

// Two passes in a row (the second sees the first's output as its phase reference) agree with the
// step-by-step reference bin for bin, and the generator ends in the same state.
TEST_P(PhasePassTest, MatchesTheStepByStepReference) {
    const PassCase c = GetParam();
    const EnginePtr engine = engine_with_random_bins(c.channels, 7);
    ReferencePass reference(*engine);
    for (int pass = 0; pass < 2; ++pass) {
        engine->fresh_input = c.fresh;
        engine->stretch_factor = c.factor;
        run_phase_pass(*engine);
        reference.run(c.fresh, c.factor, engine->frame_transform.transform_size(),
                      engine->frame_transform.hop_frames());
    }
    // The phases chain from bin to bin through sums that may cancel, so even tiny rounding
    // differences are measured against the typical magnitude; a wrong neighbour or conjugate is off
    // by about that much.
    double power = 0.0;
    for (const BinState& bin : reference.bins) power += std::norm(std::complex<double>(bin.out_spectrum));
    const double rms = std::sqrt(power / static_cast<double>(reference.bins.size()));
    for (std::size_t i = 0; i < engine->bins.size(); ++i) {
        const Complex got = engine->bins[i].out_spectrum;
        const Complex want = reference.bins[i].out_spectrum;
        ASSERT_LE(std::abs(got - want), 1e-5 * rms) << "bin " << i;
        ASSERT_EQ(engine->bins[i].prev_spectrum, reference.bins[i].prev_spectrum) << "bin " << i;
        ASSERT_EQ(engine->estimates[i].energy, reference.estimates[i].energy) << "bin " << i;
    }
    EXPECT_EQ(engine->rng, reference.rng);
}

INSTANTIATE_TEST_SUITE_P(Factors, PhasePassTest,
                         ::testing::Values(PassCase{2, 1.0f, true}, PassCase{2, 1.0f, false}, PassCase{2, 0.25f, true},
                                           PassCase{2, 1.5f, true}, PassCase{2, 2.0f, true}, PassCase{2, 4.0f, true},
                                           PassCase{2, 10.0f, true}, PassCase{1, 3.0f, true}, PassCase{3, 0.7f, true},
                                           PassCase{2, 1323.0f, false}));

TEST(PhasePassEdgeTest, DrawsOnlyAboveAStretchOfTwo) {
    for (const float factor : {0.5f, 1.0f, 2.0f, 2.5f, 4.0f}) {
        const EnginePtr engine = engine_with_random_bins(2, 3);
        std::mt19937 expected = engine->rng;
        engine->fresh_input = true;
        engine->stretch_factor = factor;
        run_phase_pass(*engine);
        // Every bin but the first draws below and every bin but the last draws above.
        if (factor > 2.0f) expected.discard(2 * (static_cast<unsigned long long>(engine->bin_count) - 1));
        EXPECT_EQ(engine->rng, expected) << factor;
    }
}

TEST(PhasePassEdgeTest, SilenceGivesSilenceAndIdenticalChannelsStayIdentical) {
    const EnginePtr silent(stretch_create(2, 44100));
    silent->fresh_input = true;
    silent->stretch_factor = 1.0f;
    run_phase_pass(*silent);
    for (const BinState& bin : silent->bins) ASSERT_EQ(bin.out_spectrum, Complex{});

    // Loud identical channels: channel 1 follows channel 0's phase at its own (equal) energy.
    const EnginePtr engine = engine_with_random_bins(2, 11);
    const std::int32_t k = engine->bin_count;
    for (std::int32_t b = 0; b < k; ++b) {
        engine->bins[k + b] = engine->bins[b];
        engine->estimates[k + b] = engine->estimates[b];
    }
    engine->fresh_input = true;
    engine->stretch_factor = 1.5f;
    run_phase_pass(*engine);
    for (std::int32_t b = 0; b < k; ++b) {
        const Complex left = engine->bins[b].out_spectrum;
        ASSERT_LE(std::abs(engine->bins[k + b].out_spectrum - left), 1e-5f * std::abs(left)) << b;
    }
}

}  // namespace
}  // namespace vorneth
