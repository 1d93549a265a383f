// One whole edit of a long song: load from the library file, apply, sort, re-finger with the
// stand-in hand model of the build tree, save, and publish to a player that has the song loaded.
// Run pinned to one core (taskset -c 0) for the figures of record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "app/database/schema.h"
#include "app/editor/edit_op.h"
#include "app/editor/editor.h"
#include "app/library/songs.h"
#include "app/notes/document.h"
#include "app/notes/hands.h"
#include "base/tests/support/temp_dir.h"
#include "core/player/engine.h"

namespace vorneth {
namespace {

// A played-like song: chords of one to four notes about every 250 ms in both hands, fingered.
SongNotes song_of(std::size_t count) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> size(1, 4);
    std::uniform_int_distribution<int> step(-5, 5);
    SongNotes song;
    int melody = 72;
    int bass = 48;
    std::int64_t t = 2000;
    while (song.notes.size() < count) {
        melody = std::clamp(melody + step(rng), 60, 96);
        bass = std::clamp(bass + step(rng), 28, 59);
        const int chord = size(rng);
        for (int k = 0; k < chord && song.notes.size() < count; ++k) {
            const bool left = k % 2 == 1;
            const int pitch = left ? bass - 4 * (k / 2) : melody - 3 * (k / 2);
            song.notes.push_back(
                Note{t, 200, static_cast<std::uint8_t>(pitch), left, 80, static_cast<std::uint8_t>(1 + k), false});
        }
        t += 250;
    }
    sort_notes(song.notes);
    song.pedals = {Pedal{2000, t - 2000, 64, 127}};
    return song;
}

void BM_WholeEdit(benchmark::State& state) {
    const auto model_path = testing::resources_dir() / "models" / "hands.onnx";
    if (!std::filesystem::exists(model_path)) {
        state.SkipWithError("no stand-in hands.onnx in the build tree (build target vorneth_models)");
        return;
    }
    const auto count = static_cast<std::size_t>(state.range(0));
    testing::TempDir dir;
    Editor editor;
    editor.db = open_library_database(dir / "vorneth.sqlite");
    editor.hand_model = std::make_shared<HandModel>(HandModel::load(model_path));
    editor.player = std::make_shared<Player>([](PlayerState) {}, std::make_shared<SoundfontCell>());

    const SongNotes song = song_of(count);
    Song row;
    row.id = "long";
    row.title = "long";
    row.source_kind = "midi";
    row.source = "long.mid";
    row.status = SongStatus::ready;
    row.created_at = "2026-01-01T00:00:00Z";
    {
        auto connection = editor.db->lock();
        insert_song_row(*connection, row);
        connection->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", row.id, song_notes_json(song));
    }
    editor.player->update([&](PlayerShared& shared) {
        shared.song_id = row.id;
        auto score = build_score(song.notes);
        const double duration = score.duration_ms;
        shared.load_score(std::move(score), song.pedals, duration, 0.0);
    });

    std::int64_t delta = 7;
    for (auto _ : state) {
        // Nudges a note in the middle back and forth, so the song keeps its shape.
        apply_edit(editor, row.id, EditOp{EditOp::Move{{count / 2}, delta, 0}});
        delta = -delta;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_WholeEdit)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
