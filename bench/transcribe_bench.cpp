// Transcription engine hot paths, reported as real-time factors (seconds of audio per second of
// work): the feature front end over 10 minutes of 44.1 kHz stereo, and interval decoding plus the
// heads for one window. The models are the stand-ins the build makes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "base/fft.h"
#include "base/tests/support/temp_dir.h"
#include "transcribe/crf.h"
#include "transcribe/frontend.h"
#include "transcribe/heads.h"
#include "transcribe/segment.h"
#include "transcribe/weights.h"

namespace vorneth {
namespace {

std::filesystem::path models_dir() { return testing::resources_dir() / "models"; }

// Loaded on the first call and then shared by the benchmarks, which fetch it before their timing
// loops so that loading is not measured. The reference stays valid until the program exits.
const Transcriber& standins() {
    static const std::shared_ptr<Transcriber> transcriber = load_transcriber(models_dir());
    return *transcriber;
}

// A few piano-like partials that change every half second, with a little noise.
std::vector<std::vector<float>> music(double seconds, std::size_t channels) {
    const auto samples = static_cast<std::size_t>(seconds * 44100.0);
    std::vector<std::vector<float>> out(channels, std::vector<float>(samples));
    // One generator runs through all channels, so they share the tones but get different noise.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < samples; ++i) {
            const double t = static_cast<double>(i) / 44100.0;
            // Climbs a semitone every half second from 220 Hz and starts over after 24 steps, 12
            // s. At t = 6 the step is 12, an octave up at 440 Hz; the highest is about 831 Hz.
            const double note = 220.0 * std::pow(2.0, static_cast<double>(static_cast<int>(t * 2.0) % 24) / 12.0);
            // Falls to exp(-1.5), about 0.22, before the next note restarts it.
            const double decay = std::exp(-3.0 * std::fmod(t, 0.5));
            out[c][i] = static_cast<float>(0.3 * decay *
                                           (std::sin(2.0 * std::numbers::pi * note * t) +
                                            0.5 * std::sin(4.0 * std::numbers::pi * note * t))) +
                        noise(rng);
        }
    }
    return out;
}

void BM_FrontEndTenMinutesStereo(benchmark::State& state) {
    const Transcriber& transcriber = standins();
    const auto channels = music(600.0, 2);
    // The transform, band table, scratch space and feature buffer are set up once and reused, so
    // the loop times window_features alone.
    const RealFft fft(kFrameLength, FftBuffers::aligned);
    const BandTable bands = make_band_table(transcriber.mel_fbank);
    const FrontendTables tables{fft, transcriber.windows, bands};
    FrontendScratch scratch(channels.size());
    std::vector<float> features(kFrames * kFeaturesPerFrame);
    const std::size_t windows = segment_count(channels[0].size());
    for (auto _ : state) {
        for (std::size_t k = 0; k < windows; ++k) {
            // Consecutive windows start one hop apart, and each overwrites the features of the one
            // before.
            window_features(channels, k * kSegmentHop, tables, scratch, features);
            benchmark::DoNotOptimize(features.data());
        }
    }
    // kIsRate divides by the elapsed time, which UseRealTime makes wall-clock time: 600 s handled
    // in 2 s reads as 300.
    state.counters["realtime_x"] =
        benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrontEndTenMinutesStereo)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_FrontEndOneWindowStereo(benchmark::State& state) {
    const Transcriber& transcriber = standins();
    const auto channels = music(20.0, 2);
    const RealFft fft(kFrameLength, FftBuffers::aligned);
    const BandTable bands = make_band_table(transcriber.mel_fbank);
    const FrontendTables tables{fft, transcriber.windows, bands};
    FrontendScratch scratch(channels.size());
    std::vector<float> features(kFrames * kFeaturesPerFrame);
    for (auto _ : state) {
        // Repeats one fixed window, starting a hop into the recording, whereas the ten-minute
        // benchmark walks through all of them.
        window_features(channels, kSegmentHop, tables, scratch, features);
        benchmark::DoNotOptimize(features.data());
    }
    // Each window advances the recording by one segment hop.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(kSegmentHop) / 44100.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrontEndOneWindowStereo)->Unit(benchmark::kMillisecond)->UseRealTime();

// Scores mostly negative with noise, and 4 notes planted per key track (about 40 notes a second).
std::vector<float> window_scores() {
    // A dense table with one score for each pair of frames and each track, so its size grows with
    // the square of kFrames.
    std::vector<float> scores(kFrames * kFrames * kTracks);
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(-4.0f, 1.0f);
    for (float& s : scores) s = noise(rng);
    // The latest start is kFrames - 40 and the longest length 30, so an end is at most kFrames -
    // 10 and the index below stays in range.
    std::uniform_int_distribution<std::size_t> start(0, kFrames - 40);
    std::uniform_int_distribution<std::size_t> length(1, 30);
    // Tracks 0 and 1 get no planted notes, just the noise.
    for (std::size_t c = 2; c < kTracks; ++c) {
        for (int n = 0; n < 4; ++n) {
            const std::size_t b = start(rng);
            const std::size_t e = b + length(rng);
            // The end frame picks the row, the begin frame the column, and the track varies
            // fastest. The score lies twelve standard deviations above the noise mean, so it
            // stands out. Draws within a track may overlap or coincide, so the number of intervals
            // decoded need not equal the number planted.
            scores[(e * kFrames + b) * kTracks + c] = 8.0f;
        }
    }
    return scores;
}

void BM_DecodeAndHeadsOneWindow(benchmark::State& state) {
    const Transcriber& transcriber = standins();
    const auto scores = window_scores();
    // Random values, so the heads have input without a run of the core model; this benchmark
    // leaves the model's cost out.
    std::vector<float> context(kTracks * kFrames * kContextWidth);
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (float& v : context) v = noise(rng);
    Heads heads(transcriber);
    const std::vector<std::size_t> first_frames(kTracks, 0);
    std::size_t intervals = 0;
    for (auto _ : state) {
        const auto decoded = decode_all_tracks(ScoreMatrix{scores.data(), kFrames, kTracks}, first_frames);
        // Done at the start of each iteration, before the first head run, so that every pass makes
        // the same sequence of calls.
        heads.reset();
        // Restarted per iteration, so the counter reports the intervals of one pass and not a sum
        // that grows with the iteration count.
        intervals = 0;
        for (std::size_t c = 0; c < kTracks; ++c) {
            for (const Interval& interval : decoded[c]) {
                // The heads run once per decoded interval, so this part's cost follows the number
                // of notes, unlike the decoding above.
                benchmark::DoNotOptimize(heads.run(context, kFrames, c, interval.begin, interval.end));
                ++intervals;
            }
        }
    }
    state.counters["intervals"] = static_cast<double>(intervals);
    // Credits an iteration with one hop of audio, not the full window length, because that is how
    // far a window moves the recording on.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(kSegmentHop) / 44100.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndHeadsOneWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decodes the same scores as the benchmark above, which come from a fixed seed, so the difference
// between the two times is roughly what the heads cost.
void BM_DecodeOnlyOneWindow(benchmark::State& state) {
    const auto scores = window_scores();
    const std::vector<std::size_t> first_frames(kTracks, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_all_tracks(ScoreMatrix{scores.data(), kFrames, kTracks}, first_frames));
    }
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(kSegmentHop) / 44100.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOnlyOneWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole offline call on the stand-in models, model run included, for comparison.
void BM_TranscribeOneMinuteStereo(benchmark::State& state) {
    const Transcriber& transcriber = standins();
    const auto channels = music(60.0, 2);
    for (auto _ : state) {
        // A fresh map per iteration, so that no pass sees the events of an earlier one.
        CandidateMap events;
        transcribe_offline(transcriber, channels, nullptr, events);
        benchmark::DoNotOptimize(events);
    }
    state.counters["realtime_x"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Runs once and by wall-clock time, so work done on other threads still shows in the factor as
// time waited.
BENCHMARK(BM_TranscribeOneMinuteStereo)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
