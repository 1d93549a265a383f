#include "stretch/phase_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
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

// One planted bin: its newest and previous input and the output phase reference it carries.
struct Planted {
    std::int32_t channel;
    std::int32_t bin;
    Complex spectrum;
    Complex prev_spectrum;
    Complex out_spectrum;
};

struct Derived {
    std::int32_t channel;
    std::int32_t bin;
    Complex out_spectrum;
};

// A 48 kHz engine (3072 bins, the far neighbour J = 4 bins away) that is silent but for `planted`.
EnginePtr engine_with(std::int32_t channels, const std::vector<Planted>& planted) {
    EnginePtr engine(stretch_create(channels, 48000));
    for (const Planted& p : planted) {
        BinState& bin = engine->bins[p.channel * engine->bin_count + p.bin];
        bin = {p.spectrum, p.prev_spectrum, p.out_spectrum, 0.0f};
    }
    return engine;
}

// Worked by hand from the pass's steps. With A = 3+4i at bin 100 and B = 2i at bin 101 (previous
// input 2, output reference -1), bin 101's time estimate is -1 * (2i * 2) / |B|^2 = -i. Bin 100 has
// no time estimate of its own in the result: its phase comes from bin 101's vote,
// -i * conj(B * conj(A)) = -6-8i, at its own magnitude 5; bin 101 then takes bin 100's finished
// value times B * conj(A) = 8+6i, which is -50i, at magnitude 2.
TEST(PhasePassTest, NeighbourVotesWorkedByHand) {
    const Complex a{3, 4};
    const Complex b{0, 2};
    const float root5 = std::sqrt(5.0f);
    const struct {
        const char* name;
        std::int32_t channels;
        float factor;
        std::vector<Planted> planted;
        std::vector<Derived> derived;
    } cases[] = {
        {"adjacent bins at the recording's speed",
         1,
         1.0f,
         {{0, 100, a, a, {7, 1}}, {0, 101, b, {2, 0}, {-1, 0}}},
         {{0, 100, {-3, -4}}, {0, 101, {0, -2}}, {0, 99, {}}, {0, 102, {}}}},
        // The far neighbour votes alone when the near ones are silent.
        {"bins J apart",
         1,
         1.0f,
         {{0, 100, a, a, {7, 1}}, {0, 104, b, {2, 0}, {-1, 0}}},
         {{0, 100, {-3, -4}}, {0, 104, {0, -2}}}},
        // At factor 0.5 the votes compare with bin 100.5 = (A + B) / 2 = 1.5+3i: bin 100 gets
        // -i * conj(B * conj(1.5+3i)) = -3-6i scaled to magnitude 5, bin 101 gets
        // that times B * conj(1.5+3i) = 6+3i, which is -15 sqrt(5) i, at magnitude 2.
        {"halfway positions at double speed",
         1,
         0.5f,
         {{0, 100, a, a, {7, 1}}, {0, 101, b, {2, 0}, {-1, 0}}},
         {{0, 100, {-root5, -2 * root5}}, {0, 101, {0, -2}}}},
        // At factor 2 the far votes compare with the bin J x 2 = 8 away: bin 104 takes bin 108's
        // vote -i * conj(B * conj(A)) = -6-8i at its magnitude 1, bin 108 takes bin 104's finished
        // value times B * conj(A) = 8+6i, which is -10i, at magnitude 2; bin 100 hears nothing and
        // keeps its own input.
        {"far neighbours at J times the factor",
         1,
         2.0f,
         {{0, 100, a, a, {7, 1}}, {0, 104, {1, 0}, {1, 0}, {1, 0}}, {0, 108, b, {2, 0}, {-1, 0}}},
         {{0, 100, a}, {0, 104, {-0.6f, -0.8f}}, {0, 108, {0, -2}}}},
        // A quieter second channel follows the louder one's phase, offset by its own input phase
        // difference to it, at its own magnitude: (-3-4i) * (1 * conj(A)) = -25 and
        // (-2i) * (1 * conj(B)) = -4, each scaled to magnitude 1.
        {"a quieter channel follows",
         2,
         1.0f,
         {{0, 100, a, a, {7, 1}},
          {0, 101, b, {2, 0}, {-1, 0}},
          {1, 100, {1, 0}, {1, 0}, {0, 5}},
          {1, 101, {1, 0}, {0, 1}, {5, 5}}},
         {{0, 100, {-3, -4}}, {0, 101, {0, -2}}, {1, 100, {-1, 0}}, {1, 101, {-1, 0}}}},
    };
    for (const auto& c : cases) {
        // Fresh input rotates the output reference and the previous input alike, which cancels in
        // the time estimate; only the previous input is replaced.
        for (const bool fresh : {false, true}) {
            const EnginePtr engine = engine_with(c.channels, c.planted);
            engine->fresh_input = fresh;
            engine->stretch_factor = c.factor;
            run_phase_pass(*engine);
            for (const Derived& d : c.derived) {
                const Complex got = engine->bins[d.channel * engine->bin_count + d.bin].out_spectrum;
                EXPECT_LE(std::abs(got - d.out_spectrum), 1e-5f) << c.name << (fresh ? " (fresh)" : "") << ", channel "
                                                                 << d.channel << " bin " << d.bin << ": " << got;
            }
            for (const Planted& p : c.planted) {
                const BinState& bin = engine->bins[p.channel * engine->bin_count + p.bin];
                EXPECT_EQ(bin.prev_spectrum, fresh ? p.spectrum : p.prev_spectrum) << c.name << " bin " << p.bin;
            }
        }
    }
}

// Whatever the factor, every bin keeps its input's magnitude and the estimates take the input.
TEST(PhasePassTest, EveryBinKeepsItsInputMagnitude) {
    for (const float factor : {0.25f, 1.0f, 1.5f, 4.0f, 10.0f}) {
        for (const std::int32_t channels : {1, 2, 3}) {
            const EnginePtr engine = engine_with_random_bins(channels, 7);
            const std::vector<BinState> before = engine->bins;
            engine->fresh_input = true;
            engine->stretch_factor = factor;
            run_phase_pass(*engine);
            for (std::size_t i = 0; i < engine->bins.size(); ++i) {
                const float energy = squared_magnitude(before[i].spectrum);
                ASSERT_EQ(engine->estimates[i].energy, energy) << factor << " bin " << i;
                ASSERT_EQ(engine->estimates[i].spectrum, before[i].spectrum) << factor << " bin " << i;
                ASSERT_NEAR(squared_magnitude(engine->bins[i].out_spectrum), energy, 1e-4f * energy)
                    << factor << " x " << channels << " bin " << i;
            }
        }
    }
}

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
