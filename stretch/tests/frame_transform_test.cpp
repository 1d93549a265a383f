/*
 * Checks the half-bin FFT against directly summed transforms, and the block-wise analysis and
 * synthesis built around it against fixed sizes, silence and a pure delay. Seeded noise is the
 * signal throughout, and the references are summed in double precision so that their own rounding
 * stays far below the tolerances. The streaming tests feed a FrameTransform by writing input and
 * then advancing it, and take output by reading and then advancing. In the delay test the order of
 * these steps within a hop decides the delay that is measured.
 */
#include "stretch/frame_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "stretch/half_bin_fft.h"

namespace vorneth {
namespace {

// The same seed gives the same samples, so a failure repeats from run to run. Tests use different
// seeds where two signals must not be mistaken for each other.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(n);
    for (float& x : out) x = dist(rng);
    return out;
}

// Sums the definition directly, in time proportional to n squared. Bins sit at k + 0.5 cycles per
// transform, so for n = 4 they are at 0.5 and 1.5. For real input the upper n/2 bins are
// conjugates of the lower ones, and no bin falls on zero frequency or on half the sample rate, so
// n/2 full complex values hold everything.
std::vector<std::complex<double>> naive_forward(const std::vector<float>& t) {
    const std::size_t n = t.size();
    std::vector<std::complex<double>> bins(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(i) * (static_cast<double>(k) + 0.5) / n;
            bins[k] += static_cast<double>(t[i]) * std::polar(1.0, angle);
        }
    }
    return bins;
}

// Adds only the lower n/2 bins; twice the real part accounts for their conjugate partners. There
// is no division by n, so the inverse of a forward transform is n times the signal.
std::vector<double> naive_inverse(const std::vector<std::complex<float>>& bins) {
    const std::size_t n = bins.size() * 2;
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n / 2; ++k) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) * (static_cast<double>(k) + 0.5) / n;
            t[i] += 2.0 * (std::complex<double>(bins[k]) * std::polar(1.0, angle)).real();
        }
    }
    return t;
}

class HalfBinFftTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HalfBinFftTest, MatchesNaiveTransformBothWays) {
    const std::size_t n = GetParam();
    HalfBinFft fft(n);
    ASSERT_EQ(fft.bin_count(), n / 2);

    const std::vector<float> time = noise(n, static_cast<unsigned>(n));
    std::vector<std::complex<float>> bins(n / 2);
    fft.forward(time.data(), bins.data());
    const auto expected_bins = naive_forward(time);
    // The allowed error grows with the size because the unscaled results do: 0.00004 at n = 4 and
    // about 0.03 at n = 3072.
    const double tolerance = 1e-5 * static_cast<double>(n);
    for (std::size_t k = 0; k < n / 2; ++k) {
        EXPECT_NEAR(bins[k].real(), expected_bins[k].real(), tolerance) << "bin " << k;
        EXPECT_NEAR(bins[k].imag(), expected_bins[k].imag(), tolerance) << "bin " << k;
    }

    // Any bins form a valid spectrum: check the inverse on random ones, then the round trip.
    std::vector<std::complex<float>> random_bins(n / 2);
    const std::vector<float> parts = noise(n, static_cast<unsigned>(n + 1));
    // Pairs up n random reals as n/2 complex bins, which is exactly the number of free values in
    // the signal.
    for (std::size_t k = 0; k < n / 2; ++k) random_bins[k] = {parts[2 * k], parts[2 * k + 1]};
    std::vector<float> back(n);
    fft.inverse(random_bins.data(), back.data());
    const auto expected_time = naive_inverse(random_bins);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], expected_time[i], tolerance) << "sample " << i;

    // Here the bins come from the forward transform, so a sample of 0.5 at n = 1024 must return as
    // 512.
    fft.inverse(bins.data(), back.data());
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(back[i], static_cast<double>(n) * time[i], tolerance) << "round trip " << i;
    }
}

// Besides powers of two, the sizes include multiples of three (24, 96, 3072) and of five (40,
// 160).
INSTANTIATE_TEST_SUITE_P(Sizes, HalfBinFftTest, ::testing::Values(4, 16, 24, 40, 96, 160, 1024, 3072));

TEST(FrameTransformTest, TransformSizeIsSmallestFastSizeForTheBlock) {
    struct Case {
        std::size_t block;
        std::size_t size;
    };
    // The transform must hold the whole block: 2646 is too long for 2048 and takes 3072, which is
    // 3 times 1024, rather than going up to 4096.
    for (const Case c :
         {Case{960, 1024}, {1920, 2048}, {2646, 3072}, {3840, 4096}, {5292, 6144}, {5760, 6144}, {11520, 12288}}) {
        EXPECT_EQ(transform_size_for_block(c.block), c.size) << "block " << c.block;
    }
}

// A window applied both before analysis and after synthesis scales each sample by its square.
// Overlapped blocks therefore keep the input level only if the squares at hop spacing add up to
// one.
TEST(FrameTransformTest, WindowSquaresSumToOneAtHopSpacing) {
    struct Case {
        std::size_t block;
        std::size_t hop;
    };
    for (const Case c : {Case{5292, 1323}, {5760, 1440}, {2646, 661}, {11520, 2880}}) {
        const std::vector<float> window = make_stretch_window(c.block, c.hop);
        ASSERT_EQ(window.size(), c.block);
        for (std::size_t residue = 0; residue < c.hop; ++residue) {
            double sum = 0.0;
            // Adds the squares from every block that overlaps one output position. The hop need
            // not divide the block: with 2646 and 661, residues 0 and 1 collect five terms and the
            // others four, yet each sum must still be one.
            for (std::size_t j = residue; j < c.block; j += c.hop) sum += window[j] * window[j];
            ASSERT_NEAR(sum, 1.0, 1e-5) << "block " << c.block << " residue " << residue;
        }
        // Symmetric, peaked in the middle, small at the edges.
        EXPECT_FLOAT_EQ(window.front(), window.back());
        EXPECT_GT(window[c.block / 2], 20.0f * window.front());
    }
}

FrameTransform make_transform(std::size_t channels, std::size_t block, std::size_t hop) {
    return FrameTransform({.in_channels = channels,
                           .out_channels = channels,
                           .block_frames = block,
                           .extra_history = hop + 1,
                           .hop_frames = hop});
}

TEST(FrameTransformTest, SizesAtFortyFourPointOneKilohertz) {
    const FrameTransform transform = make_transform(2, 5292, 1323);
    EXPECT_EQ(transform.transform_size(), 6144u);
    EXPECT_EQ(transform.bin_count(), 3072u);
    EXPECT_EQ(transform.analysis_centre(), 2646u);
    EXPECT_EQ(transform.synthesis_centre(), 2646u);
    // Block plus extra history: 5292 + 1323 + 1. Both centres above are half the block, not half
    // the larger transform.
    EXPECT_EQ(transform.history_frames(), 6616u);
}

TEST(FrameTransformTest, OutputBeforeFirstSynthesisIsSilent) {
    FrameTransform transform = make_transform(1, 960, 240);
    transform.reset(0.1f);
    const std::vector<float> input = noise(960, 7);
    transform.write_input(0, 0, input.size(), input.data());
    transform.advance_input(input.size());
    // Filled with ones so that a read which left the buffer untouched would fail as well.
    std::vector<float> out(960, 1.0f);
    transform.read_output(0, 0, out.size(), out.data());
    for (float x : out) ASSERT_EQ(x, 0.0f);
}

// Analysis every hop, spectra untouched, synthesis every hop: after start-up each output frame is
// the input frame one block earlier.
TEST(FrameTransformTest, PassthroughDelaysInputByOneBlock) {
    struct Case {
        std::size_t block;
        std::size_t hop;
    };
    for (const Case c : {Case{960, 240}, {5292, 1323}, {5760, 1440}}) {
        const std::size_t channels = 2;
        FrameTransform transform = make_transform(channels, c.block, c.hop);
        transform.reset(0.1f);
        // Twelve blocks of signal, which is 48 hops in each of the three cases.
        const std::size_t hops = 12 * c.block / c.hop;
        // The channels carry different noise, so swapping or mixing them would show up as an
        // error.
        std::vector<std::vector<float>> input{noise(hops * c.hop, 1), noise(hops * c.hop, 2)};
        std::vector<std::vector<float>> output(channels, std::vector<float>(hops * c.hop));
        // Each hop is synthesised and read before its own input is written, so the newest block
        // ends just before the current hop. That makes the delay exactly one block; writing the
        // input first would shorten it by a hop.
        for (std::size_t h = 0; h < hops; ++h) {
            for (std::size_t ch = 0; ch < channels; ++ch) {
                transform.analyse(ch, 0);
                transform.synthesise(ch);
                transform.read_output(ch, 0, c.hop, output[ch].data() + h * c.hop);
            }
            // The position is common to all channels, so it moves once, after every channel has
            // been read. The same holds for the input below.
            transform.advance_output(c.hop);
            for (std::size_t ch = 0; ch < channels; ++ch) {
                transform.write_input(ch, 0, c.hop, input[ch].data() + h * c.hop);
            }
            transform.advance_input(c.hop);
        }
        // Start-up: the first block's full window sum is reached after one block plus one hop.
        for (std::size_t ch = 0; ch < channels; ++ch) {
            double worst = 0.0;
            // Starting at two blocks skips the fade-in with room to spare and keeps the unsigned
            // index i - c.block from wrapping. For a block of 960, frames 1920 to 11519 are
            // compared with input from frame 960 on.
            for (std::size_t i = 2 * c.block; i < hops * c.hop; ++i) {
                worst = std::max(worst, std::abs(static_cast<double>(output[ch][i]) - input[ch][i - c.block]));
            }
            EXPECT_LT(worst, 1e-4) << "block " << c.block << " channel " << ch;
        }
    }
}

}  // namespace
}  // namespace vorneth
