#include "app/import/transcribe_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/tests/support/temp_dir.h"
#include "core/decode.h"

namespace vorneth {
namespace {

std::vector<float> tone(std::size_t frames, double frequency, std::uint32_t rate) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    }
    return samples;
}

// Zero crossings per second over the middle of the signal, away from the converter's edges.
double crossing_frequency(const std::vector<float>& x, double rate) {
    const std::size_t from = x.size() / 4, to = 3 * x.size() / 4;
    std::size_t crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(to - from) / rate);
}

TEST(ResampleTo44100, LengthIsTheFlooredProductAndThePitchIsKept) {
    // Lengths around a chunk boundary: C = max(64, rate / 50) is 960, 441 and 160 frames here.
    struct Case {
        std::uint32_t rate;
        std::size_t frames;
        std::size_t expected;
    } cases[] = {
        {48000, 48000, 44100}, {48000, 960, 882}, {48000, 961, 882},     {48000, 12345, 11341},
        {22050, 22050, 44100}, {22050, 441, 882}, {22050, 7, 14},        {8000, 8000, 44100},
        {8000, 159, 876},      {8000, 161, 887},  {96000, 96001, 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.frames);
        auto left = tone(c.frames, 440.0, c.rate);
        auto result = resample_to_44100({left, left}, c.rate);
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result[0].size(), c.expected);
        EXPECT_EQ(result[1], result[0]);
        if (c.frames >= c.rate) EXPECT_NEAR(crossing_frequency(result[0], 44100), 440.0, 2.0);
    }

    const std::vector<float> at_model_rate = tone(1000, 440.0, 44100);
    EXPECT_EQ(resample_to_44100({at_model_rate}, 44100)[0], at_model_rate) << "44.1 kHz passes through untouched";
}

TEST(DecodeAt44100, StreamingGivesExactlyTheWholeRecordingsConversion) {
    testing::TempDir dir;
    for (int rate : {48000, 44100, 22050}) {
        SCOPED_TRACE(rate);
        const auto wav = dir / ("tone-" + std::to_string(rate) + ".wav");
        ASSERT_EQ(testing::run_program({"sox", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", wav.string(),
                                        "synth", "2.3", "sine", "440", "sine", "660"}),
                  0);
        DecodedAudio whole = decode_audio_file(wav);
        const auto expected = resample_to_44100(std::move(whole.channels), whole.sample_rate);
        const auto streamed = decode_at_44100(wav);
        ASSERT_EQ(streamed.size(), 2u);
        EXPECT_EQ(streamed[0].size(), static_cast<std::size_t>(2.3 * 44100 + 0.5));
        EXPECT_TRUE(streamed == expected);
    }
}

}  // namespace
}  // namespace vorneth
