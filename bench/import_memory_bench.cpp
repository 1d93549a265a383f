// Peak memory of one import's audio half for a 10-minute stereo recording: decode and bring to
// 44.1 kHz (from 48 kHz and from 44.1 kHz), then the transcription with the models the build
// installs. The peak is process-wide, so run one benchmark per process:
//   import_memory_bench --benchmark_filter=BM_DecodeAt44100/48000
// BM_WholeThenTranscribe and BM_TranscribeWhileDecoding take a silent mono FLAC of the given
// minutes (10, 60, 180; a few kilobytes each) through the import's old road (the whole recording
// decoded first) and its streamed one:
//   import_memory_bench --benchmark_filter=BM_TranscribeWhileDecoding/60
// BM_ImportResident imports a plucked two-note stereo recording of the given seconds (30, 900)
// into the program's state, headless and without the piano, with the models loaded as after
// start: resident memory before, the peak during the import and 30 s after it ended:
//   import_memory_bench --benchmark_filter=BM_ImportResident/900
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/import/start.h"
#include "app/import/transcribe_audio.h"
#include "app/library/songs.h"
#include "app/state.h"
#include "base/tests/support/temp_dir.h"
#include "platform/audio/offline.h"
#include "platform/shell/app_handle.h"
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

// A field of /proc/self/status, in megabytes.
double status_megabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
    return -1.0;
}

// Lets VmHWM start again from the resident memory of now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

fs::path plucked(const testing::TempDir& dir, long seconds) {
    fs::path flac = dir / ("plucked-" + std::to_string(seconds) + ".flac");
    testing::run_program({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", flac.string(), "synth",
                          std::to_string(seconds), "pluck", "C4", "pluck", "E4", "tremolo", "2", "90"});
    return flac;
}

void BM_ImportResident(benchmark::State& state) {
    testing::TempDir dir;
    const fs::path audio = plucked(dir, state.range(0));
    // The models and nothing else: no piano to decode, no demo pieces.
    fs::create_directories(dir / "resources");
    fs::create_directory_symlink(testing::resources_dir() / "models", dir / "resources" / "models");
    platform::HeadlessAppHandle app;
    AppStateSources sources;
    sources.data_dir = dir / "data";
    sources.resource_dir = dir / "resources";
    sources.audio_host = std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{2, 44100}, 512);
    auto app_state = build_app_state(app, std::move(sources));
    app.manage(app_state);
    app_state->transcriber->get();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const double before = status_megabytes("VmRSS");
    reset_peak();
    for (auto _ : state) {
        const std::string id = start_file_import(app, audio);
        while (get_song_row(*app_state->db, id).value_or(Song{}).status == SongStatus::importing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    state.counters["peak_MB"] = status_megabytes("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    state.counters["before_MB"] = before;
    state.counters["after_30s_MB"] = status_megabytes("VmRSS");
}

BENCHMARK(BM_DecodeAt44100)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeAndTranscribe)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WholeThenTranscribe)->Arg(10)->Arg(60)->Arg(180)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_TranscribeWhileDecoding)->Arg(10)->Arg(60)->Arg(180)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ImportResident)->Arg(30)->Arg(900)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
