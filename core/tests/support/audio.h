#pragma once
// Helpers for audio tests: fixtures made by ffmpeg at test time and a spectral peak finder.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/fft.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth::testing {

// Runs ffmpeg quietly with `args` between the global options and the output path.
inline void ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& out) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    ASSERT_EQ(run_program(argv), 0) << "ffmpeg failed for " << out;
}

// A sine tone through ffmpeg's lavfi source, mono or stereo, encoded by `codec_args`.
inline void make_tone(const std::filesystem::path& out, double frequency, int rate, int channels, double seconds,
                      const std::vector<std::string>& codec_args) {
    std::vector<std::string> args = {"-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" +
                                         std::to_string(rate) + ":duration=" + std::to_string(seconds),
                                     "-ac",
                                     std::to_string(channels)};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    ffmpeg(args, out);
}

// Frequency (Hz) of the strongest bin of a Hann-windowed FFT over `size` samples from `start`.
inline double dominant_frequency(std::span<const float> samples, double rate, std::size_t start = 0,
                                 std::size_t size = 8192) {
    size = std::min(size, samples.size() - std::min(start, samples.size()));
    size &= ~std::size_t{1};
    if (size < 64) return 0.0;
    RealFft fft(size);
    std::vector<float> windowed(size);
    for (std::size_t i = 0; i < size; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(size));
        windowed[i] = static_cast<float>(samples[start + i] * w);
    }
    std::vector<std::complex<float>> bins(size / 2 + 1);
    fft.forward(windowed.data(), bins.data());
    std::size_t best = 1;
    for (std::size_t k = 1; k < bins.size(); ++k) {
        if (std::abs(bins[k]) > std::abs(bins[best])) best = k;
    }
    // Parabolic interpolation on log magnitudes sharpens the estimate between bins.
    double offset = 0.0;
    if (best > 0 && best + 1 < bins.size()) {
        const double a = std::log(std::abs(bins[best - 1]) + 1e-12);
        const double b = std::log(std::abs(bins[best]) + 1e-12);
        const double c = std::log(std::abs(bins[best + 1]) + 1e-12);
        const double denominator = a - 2.0 * b + c;
        if (denominator != 0.0) offset = 0.5 * (a - c) / denominator;
    }
    return (static_cast<double>(best) + offset) * rate / static_cast<double>(size);
}

inline float peak_of(std::span<const float> samples) {
    float peak = 0.0f;
    for (float x : samples) peak = std::max(peak, std::abs(x));
    return peak;
}

}  // namespace vorneth::testing
