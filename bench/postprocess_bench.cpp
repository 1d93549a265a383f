// Post-processing of a long transcription (20,000 notes): alignment and beat alone, fingering
// alone, hand assignment alone (the model over every window, then the split; under 200 ms), and
// the whole import step, with the hand model installed in the build tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include "app/notes/align.h"
#include "app/notes/fingering.h"
#include "app/notes/hands.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

constexpr std::size_t kNotes = 20000;

// A played-like song: chords of one to four notes about every 250 ms with a little timing
// jitter, in both hands.
std::vector<Note> song_notes() {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> jitter(-15, 15);
    std::uniform_int_distribution<int> size(1, 4);
    std::uniform_int_distribution<int> step(-5, 5);
    std::vector<Note> notes;
    int melody = 72;
    int bass = 48;
    std::int64_t t = 0;
    while (notes.size() < kNotes) {
        melody = std::clamp(melody + step(rng), 60, 96);
        bass = std::clamp(bass + step(rng), 28, 59);
        const int count = size(rng);
        for (int k = 0; k < count && notes.size() < kNotes; ++k) {
            const bool left = k % 2 == 1;
            const int pitch = left ? bass - 4 * (k / 2) : melody - 3 * (k / 2);
            notes.push_back(
                Note{t + jitter(rng), 120 + jitter(rng) * 4, static_cast<std::uint8_t>(pitch), left, 80, 0, false});
        }
        t += 250;
    }
    sort_notes(notes);
    return notes;
}

// The hand model of the build tree, or none: the benchmark is then skipped.
std::optional<HandModel> installed_hand_model(benchmark::State& state) {
    const auto path = testing::resources_dir() / "models" / "hands.onnx";
    if (std::filesystem::exists(path)) return HandModel::load(path);
    state.SkipWithError("no hands.onnx in the build tree (build target vorneth_models)");
    return std::nullopt;
}

void BM_AlignAndBeat(benchmark::State& state) {
    const std::vector<Note> notes = song_notes();
    for (auto _ : state) {
        SongNotes out = postprocess_notes(notes, {}, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNotes));
}
BENCHMARK(BM_AlignAndBeat)->Unit(benchmark::kMillisecond);

void BM_Fingering(benchmark::State& state) {
    std::vector<Note> notes = song_notes();
    const std::vector<HandLogits> rows(notes.size(), HandLogits{});
    for (auto _ : state) {
        for (auto& n : notes) n.finger = 0;
        suggest_fingering(notes, rows);
        benchmark::DoNotOptimize(notes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNotes));
}
BENCHMARK(BM_Fingering)->Unit(benchmark::kMillisecond);

void BM_AssignHands(benchmark::State& state) {
    std::optional<HandModel> model = installed_hand_model(state);
    if (!model) return;
    std::vector<Note> notes = song_notes();
    for (auto _ : state) {
        const std::vector<HandLogits> rows = predict_hands(*model, notes);
        split_hands(notes, rows);
        benchmark::DoNotOptimize(notes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNotes));
}
BENCHMARK(BM_AssignHands)->Unit(benchmark::kMillisecond);

void BM_PostprocessWithHandModel(benchmark::State& state) {
    std::optional<HandModel> model = installed_hand_model(state);
    if (!model) return;
    const std::vector<Note> notes = song_notes();
    for (auto _ : state) {
        SongNotes out = postprocess_notes(notes, {}, &*model);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNotes));
}
BENCHMARK(BM_PostprocessWithHandModel)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
