// Peak memory of one import's audio half for a 10-minute stereo recording: decode and bring to
// 44.1 kHz (from 48 kHz and from 44.1 kHz), then the transcription with the models the build
// installs. The peak is process-wide, so run one benchmark per process:
//   import_memory_bench --benchmark_filter=BM_DecodeAt44100/48000
// BM_WholeThenTranscribe and BM_TranscribeWhileDecoding take a silent mono FLAC of the given
// minutes (10, 60, 180; a few kilobytes each) through the import's old road (the whole recording
// decoded first) and its streamed one:
//   import_memory_bench --benchmark_filter=BM_TranscribeWhileDecoding/60
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "app/import/transcribe_audio.h"
#include "base/tests/support/temp_dir.h"
#include "transcribe/weights.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;

double peak_megabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

fs::path ten_minutes(const testing::TempDir& dir, int rate) {
    fs::path wav = dir / ("ten-minutes-" + std::to_string(rate) + ".wav");
    // sox runs in its own process, so its memory is not counted here.
    testing::run_program({"sox", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", wav.string(), "synth", "600",
                          "pluck", "C4", "pluck", "E4", "tremolo", "2", "90"});
    return wav;
}

void BM_DecodeAt44100(benchmark::State& state) {
    testing::TempDir dir;
    const fs::path wav = ten_minutes(dir, static_cast<int>(state.range(0)));
    const double before = peak_megabytes();
    for (auto _ : state) benchmark::DoNotOptimize(decode_at_44100(wav));
    state.counters["peak_MB"] = peak_megabytes();
    state.counters["baseline_MB"] = before;
}

void BM_DecodeAndTranscribe(benchmark::State& state) {
    testing::TempDir dir;
    const fs::path wav = ten_minutes(dir, 48000);
    auto transcriber = load_transcriber(testing::resources_dir() / "models");
    const double before = peak_megabytes();
    for (auto _ : state) {
        CandidateMap candidates;
        transcribe_offline(*transcriber, decode_at_44100(wav), nullptr, candidates);
        benchmark::DoNotOptimize(candidates);
    }
    state.counters["peak_MB"] = peak_megabytes();
    state.counters["baseline_MB"] = before;
}

fs::path silence(const testing::TempDir& dir, long minutes) {
    fs::path flac = dir / ("silence-" + std::to_string(minutes) + ".flac");
    testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "anullsrc=r=44100:cl=mono", "-t", std::to_string(minutes * 60), "-c:a", "flac",
                          flac.string()});
    return flac;
}

void BM_WholeThenTranscribe(benchmark::State& state) {
    testing::TempDir dir;
    const fs::path flac = silence(dir, state.range(0));
    auto transcriber = load_transcriber(testing::resources_dir() / "models");
    const double before = peak_megabytes();
    for (auto _ : state) {
        CandidateMap candidates;
        transcribe_offline(*transcriber, decode_at_44100(flac), nullptr, candidates);
        benchmark::DoNotOptimize(candidates);
    }
    state.counters["peak_MB"] = peak_megabytes();
    state.counters["baseline_MB"] = before;
}

void BM_TranscribeWhileDecoding(benchmark::State& state) {
    testing::TempDir dir;
    const fs::path flac = silence(dir, state.range(0));
    auto transcriber = load_transcriber(testing::resources_dir() / "models");
    const double before = peak_megabytes();
    for (auto _ : state) {
        CandidateMap candidates;
        benchmark::DoNotOptimize(transcribe_audio_file(*transcriber, flac, nullptr, candidates));
    }
    state.counters["peak_MB"] = peak_megabytes();
    state.counters["baseline_MB"] = before;
}

BENCHMARK(BM_DecodeAt44100)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeAndTranscribe)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WholeThenTranscribe)->Arg(10)->Arg(60)->Arg(180)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_TranscribeWhileDecoding)->Arg(10)->Arg(60)->Arg(180)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
