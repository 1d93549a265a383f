/*
 * Tests the feature front end against a Python reference script, and its streaming form against
 * the whole-recording form. The fixture builds one model directory and transcriber for the suite;
 * the tests combine its mel filter bank and analysis windows with an FFT into FrontendTables.
 * `window_features` is compared with the script within a tolerance, then serves as the exact
 * yardstick for the windows a FeatureStream sends through a channel. The rest covers the sparse
 * band table and a stream whose receiver has closed.
 */
#include "transcribe/frontend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/fft.h"
#include "base/tests/support/temp_dir.h"
#include "base/thread.h"
#include "transcribe/segment.h"
#include "transcribe/tests/model_files.h"
#include "transcribe/weights.h"

namespace vorneth {
namespace {

using vorneth::testing::TempDir;

constexpr std::size_t kWindowValues = kFrames * kFeaturesPerFrame;

// An exponential sine sweep from 50 Hz to 15 kHz with silent stretches: 0.5 s of silence, the
// sweep, a silent gap, the sweep again until the end. The second channel is quieter and delayed.
std::vector<std::vector<float>> sweep_with_silence(std::size_t channels, std::size_t samples) {
    std::vector<std::vector<float>> out(channels, std::vector<float>(samples, 0.0f));
    const double seconds = static_cast<double>(samples) / 44100.0;
    // Makes the frequency 50 * exp(rate * t), which reaches 15 kHz at the end: for 10 s, rate is
    // ln(300) / 10, about 0.57.
    const double rate = std::log(15000.0 / 50.0) / seconds;
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < samples; ++i) {
            const double t = static_cast<double>(i) / 44100.0;
            // Uses the unshifted time, so the channels fall silent on the same samples; the phase
            // runs on through the gap.
            const bool silent = t < 0.5 || (t > 4.0 && t < 5.0);
            if (silent) continue;
            const double shifted = t - 0.001 * static_cast<double>(c);
            // The integral of that rising frequency; multiplying the momentary frequency by the
            // time would sweep too fast.
            const double phase = 2.0 * std::numbers::pi * 50.0 * (std::exp(rate * shifted) - 1.0) / rate;
            out[c][i] = static_cast<float>((0.6 - 0.25 * static_cast<double>(c)) * std::sin(phase));
        }
    }
    return out;
}

class FrontendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models = new TempDir;
        vorneth::testing::make_model({"standins", models->path().string()});
        transcriber = load_transcriber(models->path());
    }
    static void TearDownTestSuite() {
        transcriber.reset();
        delete models;
    }

    // Writes the channels one after another as raw floats, runs the script on them with the window
    // starts as trailing arguments, and returns the features it wrote, window by window.
    std::vector<float> reference(const std::vector<std::vector<float>>& channels,
                                 const std::vector<std::size_t>& starts) {
        const auto signal = dir / "signal.f32";
        {
            // The inner scope closes the file, flushing it, before the script opens it.
            std::ofstream out(signal, std::ios::binary);
            for (const auto& channel : channels) {
                out.write(reinterpret_cast<const char*>(channel.data()),
                          static_cast<std::streamsize>(channel.size() * 4));
            }
        }
        const auto result = dir / "features.f32";
        std::vector<std::string> argv = {
            "/usr/bin/python3",
            (vorneth::testing::source_dir() / "transcribe/tests/frontend_reference.py").string(),
            signal.string(),
            std::to_string(channels.size()),
            std::to_string(channels[0].size()),
            (models->path() / "transkun_aux.safetensors").string(),
            result.string()};
        for (std::size_t s : starts) argv.push_back(std::to_string(s));
        std::string log;
        EXPECT_EQ(vorneth::testing::run_program(argv, &log), 0) << log;
        const std::string bytes = vorneth::testing::read_file(result);
        std::vector<float> values(bytes.size() / 4);
        std::memcpy(values.data(), bytes.data(), values.size() * 4);
        return values;
    }

    static TempDir* models;
    static std::shared_ptr<Transcriber> transcriber;
    TempDir dir;
};

TempDir* FrontendTest::models = nullptr;
std::shared_ptr<Transcriber> FrontendTest::transcriber;

TEST_F(FrontendTest, MatchesAnIndependentComputation) {
    for (const std::size_t channel_count : {std::size_t{2}, std::size_t{1}}) {
        const auto channels = sweep_with_silence(channel_count, 10 * 44100);
        // Every window of the recording: the first starts 8 s before it (with the first frame
        // 2048 samples before that), the third ends in the recording's last samples, the fourth
        // lies wholly beyond its end.
        std::vector<std::size_t> starts;
        for (std::size_t k = 0; k < segment_count(channels[0].size()); ++k) starts.push_back(k * kSegmentHop);
        // (441000 + 705600 + 353279) / 353280 is 4 in whole numbers. The fourth start, 1059840,
        // less the 8 s lead of 352800 samples is sample 707040, past the recording's 441000.
        ASSERT_EQ(starts.size(), 4u);
        const auto expected = reference(channels, starts);
        ASSERT_EQ(expected.size(), starts.size() * kWindowValues);

        const RealFft fft(kFrameLength, FftBuffers::aligned);
        const BandTable bands = make_band_table(transcriber->mel_fbank);
        const FrontendTables tables{fft, transcriber->windows, bands};
        FrontendScratch scratch(channels.size());
        std::vector<float> got(kWindowValues);
        // The silence check after this loop relies on the order: `got` then still holds the last
        // window.
        for (std::size_t w = 0; w < starts.size(); ++w) {
            window_features(channels, starts[w], tables, scratch, got);
            std::size_t mismatches = 0;
            double worst = 0.0;
            for (std::size_t i = 0; i < kWindowValues; ++i) {
                const double want = expected[w * kWindowValues + i];
                // Absolute for expected values up to 1 and relative above: 20.001 for 20 is an
                // error of 0.00005 and passes, 0.0102 for 0.01 is 0.0002 and fails.
                const double error = std::abs(got[i] - want) / std::max(1.0, std::abs(want));
                worst = std::max(worst, error);
                if (error > 1e-4 && mismatches++ < 5) {
                    // Features run by frame, band, then analysis window: index 2770 is frame 2,
                    // band 3, analysis window 4, as 2 * 1374 + 3 * 6 + 4.
                    ADD_FAILURE() << channel_count << " channels, window " << w << ", frame " << i / kFeaturesPerFrame
                                  << ", band " << (i % kFeaturesPerFrame) / 6 << ", analysis window " << i % 6
                                  << ": got " << got[i] << ", numpy " << want;
                }
            }
            EXPECT_EQ(mismatches, 0u) << "worst relative error " << worst;
        }
        // The window beyond the recording is silence: every feature is 0 up to rounding.
        for (float value : got) ASSERT_NEAR(value, 0.0f, 1e-6f);
    }
}

TEST_F(FrontendTest, BandTableKeepsNonZeroWeightsIncludingNaN) {
    // The bank is stored bin by bin, while the table groups its entries by band with bins
    // ascending.
    std::vector<float> fbank(kFftBins * kMelBands, 0.0f);
    fbank[9 * kMelBands + 3] = 0.5f;
    fbank[2 * kMelBands + 3] = 0.25f;
    fbank[7 * kMelBands + 228] = std::nanf("");
    fbank[2048 * kMelBands + 0] = -1.0f;
    const BandTable table = make_band_table(fbank);
    ASSERT_EQ(table.band_starts.size(), kMelBands + 1);
    ASSERT_EQ(table.entries.size(), 4u);
    EXPECT_EQ(table.entries[0], (std::pair<std::uint16_t, float>{2048, -1.0f}));
    // Bands 1 and 2 are empty, so band 3 starts right after band 0's single entry; its own two put
    // band 228 at 3.
    EXPECT_EQ(table.band_starts[3], 1u);
    EXPECT_EQ(table.entries[1], (std::pair<std::uint16_t, float>{2, 0.25f}));
    EXPECT_EQ(table.entries[2], (std::pair<std::uint16_t, float>{9, 0.5f}));
    EXPECT_EQ(table.band_starts[228], 3u);
    // NaN never equals itself, so this pair is checked in halves.
    EXPECT_EQ(table.entries[3].first, 7);
    EXPECT_TRUE(std::isnan(table.entries[3].second));
    EXPECT_FALSE(mel_at(fbank, 0, 2).has_value());
    EXPECT_EQ(mel_at(fbank, 9, 3), (std::pair<std::uint16_t, float>{3, 0.5f}));
}

// The recording arrives in uneven pieces, as a decoder hands it over: every window equals the one
// made from the whole recording, and the stream never holds much more than one window's samples.
TEST_F(FrontendTest, AStreamedRecordingGivesTheWholeRecordingsWindowsFromSixteenSeconds) {
    const std::size_t samples = 30 * 44100;
    const auto channels = sweep_with_silence(2, samples);
    const RealFft fft(kFrameLength, FftBuffers::aligned);
    const BandTable bands = make_band_table(transcriber->mel_fbank);
    const FrontendTables tables{fft, transcriber->windows, bands};
    // Divides neither the recording nor the window hop: 132 full pieces are followed by one of
    // 2076 samples.
    constexpr std::size_t kPiece = 10007;

    auto [sender, receiver] = make_channel<FeatureWindow>(1);
    std::size_t most_held = 0;
    std::size_t total = 0;
    // The stream takes the sender, so the channel closes when this body ends and the receive loop
    // below stops. The stream needs its own thread because a full channel makes the sender wait
    // for the receiver.
    NamedThread thread = spawn_thread("frontend-test", [&, sender = std::move(sender)]() mutable {
        FeatureStream stream(tables, std::move(sender));
        for (std::size_t at = 0; at < samples; at += kPiece) {
            const float* piece[] = {channels[0].data() + at, channels[1].data() + at};
            stream.push(piece, std::min(kPiece, samples - at));
            most_held = std::max(most_held, stream.held());
        }
        total = stream.finish();
    });
    std::vector<FeatureWindow> windows;
    while (auto window = receiver.recv()) windows.push_back(std::move(*window));
    // `total` and `most_held` are written by the thread without a lock, so they are read only
    // after the join.
    thread.join();

    EXPECT_EQ(total, samples);
    ASSERT_EQ(windows.size(), segment_count(samples));
    FrontendScratch scratch(2);
    std::vector<float> whole(kWindowValues);
    for (std::size_t k = 0; k < windows.size(); ++k) {
        window_features(channels, k * kSegmentHop, tables, scratch, whole);
        // Exact equality: how the samples are cut into pieces must not change a single value.
        EXPECT_EQ(windows[k], whole) << "window " << k;
    }
    // 705600 + 10007 is 715607 samples, just over half of the 1323000 pushed.
    EXPECT_LE(most_held, kWindowSamples + kPiece);
}

TEST_F(FrontendTest, AStreamStopsItsSourceOnceTheReceiverIsGone) {
    const auto channels = sweep_with_silence(1, 20 * 44100);
    const RealFft fft(kFrameLength, FftBuffers::aligned);
    const BandTable bands = make_band_table(transcriber->mel_fbank);
    const FrontendTables tables{fft, transcriber->windows, bands};
    auto [sender, receiver] = make_channel<FeatureWindow>(1);
    // Closed before the first push, so the first window the stream tries to send has no taker. The
    // 20 s pushed below are enough to complete that window, and the exception is what breaks a
    // source out of its loop in `start_frontend`.
    receiver.close();
    FeatureStream stream(tables, std::move(sender));
    const float* whole[] = {channels[0].data()};
    EXPECT_THROW(stream.push(whole, channels[0].size()), FeaturesNotWanted);
}

}  // namespace
}  // namespace vorneth
