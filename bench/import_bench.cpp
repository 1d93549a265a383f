// One import of a 3-minute 48 kHz stereo WAV, stage by stage, with the stand-in models the build
// makes (VORNETH_RESOURCES_DIR): decode, resample to 44.1 kHz, transcription (front end, model
// and interval decoding together), event conversion with post-processing, and the store.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

#include "app/database/schema.h"
#include "app/import/finish.h"
#include "app/import/start.h"
#include "app/import/transcribe_audio.h"
#include "app/notes/align.h"
#include "app/notes/document.h"
#include "app/notes/hands.h"
#include "base/tests/support/temp_dir.h"
#include "core/decode.h"
#include "transcribe/weights.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;

fs::path models_dir() { return testing::resources_dir() / "models"; }

// Members are built in the order they are declared, so the directory must stay first: the
// recording and the database live in it. Destruction runs the other way, releasing the database
// handle before the directory goes. The constructor's body makes the recording last, after the
// models are loaded.
struct Fixture {
    testing::TempDir dir;
    fs::path wav = dir / "three-minutes.wav";
    std::shared_ptr<Transcriber> transcriber = load_transcriber(models_dir());
    HandModel hands = HandModel::load(models_dir() / "hands.onnx");
    SharedDatabase db = open_library_database(dir / "bench.sqlite");

    Fixture() {
        // A chord every half second over a 3-minute recording.
        testing::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(), "synth", "180", "pluck",
                              "C4", "pluck", "E4", "tremolo", "2", "90"});
    }
};

Fixture& fixture() {
    // Built on the first call and shared by all benchmarks here, so sox and the model loading run
    // once per process, whichever benchmark is selected.
    static Fixture f;
    return f;
}

void BM_Decode(benchmark::State& state) {
    fixture();  // the recording is made outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(decode_audio_file(fixture().wav));
}

void BM_Resample(benchmark::State& state) {
    // Decoded before the loop, so the timing covers the resampling alone.
    const DecodedAudio decoded = decode_audio_file(fixture().wav);
    for (auto _ : state) benchmark::DoNotOptimize(resample_to_44100(decoded.channels, decoded.sample_rate));
}

void BM_Transcribe(benchmark::State& state) {
    const DecodedAudio decoded = decode_audio_file(fixture().wav);
    const auto channels = resample_to_44100(decoded.channels, decoded.sample_rate);
    for (auto _ : state) {
        // A new map for each iteration keeps one run's candidates out of the next.
        CandidateMap candidates;
        transcribe_offline(*fixture().transcriber, channels, nullptr, candidates);
        benchmark::DoNotOptimize(candidates);
    }
}

void BM_PostprocessAndStore(benchmark::State& state) {
    const DecodedAudio decoded = decode_audio_file(fixture().wav);
    const auto channels = resample_to_44100(decoded.channels, decoded.sample_rate);
    CandidateMap candidates;
    transcribe_offline(*fixture().transcriber, channels, nullptr, candidates);
    const Song song = new_song_record("bench", "file", fixture().wav.string());
    // The row is inserted once, untimed; each iteration then stores its result under the same song
    // id.
    insert_song(*fixture().db, song);
    for (auto _ : state) {
        // Conversion works on a copy, so every iteration starts from the same candidates and the
        // count after the loop does too. The copying is part of the measured time.
        CandidateMap copy = candidates;
        TranscribedNotes raw = notes_from_events(copy);
        const SongNotes finished = postprocess_notes(std::move(raw.notes), std::move(raw.pedals), &fixture().hands);
        // 180000 is the recording's length in milliseconds and must agree with the 180 seconds
        // given to sox.
        store_import_result(*fixture().db, song.id, fixture().wav.string(), 180000, song_notes_json(finished));
    }
    state.counters["notes"] = static_cast<double>(notes_from_events(candidates).notes.size());
}

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample)->Unit(benchmark::kMillisecond);
// Fixed at one iteration, so the figure is a single run and not an average.
BENCHMARK(BM_Transcribe)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PostprocessAndStore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
