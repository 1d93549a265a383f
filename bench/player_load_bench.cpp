// Loading a large song into the player through the "player_load" command: the fingering check,
// reading and parsing the stored notes, building the score and installing it. The recording's
// decode runs on a thread of its own and is left out (the songs have none).
#include <benchmark/benchmark.h>

#include <functional>

#include "app/commands/player.h"
#include "app/database/schema.h"
#include "app/state.h"
#include "app/tests/support/command_caller.h"
#include "app/tests/support/stored_song.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

// Both hands, chords of one to three notes every 60 ms, fingered as an import leaves them, with
// the sustain pedal changing every two seconds.
SongNotes large_song(int count) {
    SongNotes song;
    for (int i = 0; i < count; ++i) {
        const std::int64_t time = 2000 + (i / 2) * 60;
        const bool left = i % 2 == 1;
        song.notes.push_back(
            testing::fingered_note(time, 250 + i % 700, static_cast<std::uint8_t>((left ? 36 : 60) + i % 24), left));
    }
    sort_notes(song.notes);
    for (int i = 0; i < count / 40; ++i) song.pedals.push_back(Pedal{2000 + i * 2000, 1800, 64, 100});
    song.offset_ms = 1250;
    return song;
}

// Alternates between two stored songs, so every call loads another song.
void BM_PlayerLoad(benchmark::State& state) {
    testing::TempDir dir;
    platform::HeadlessAppHandle app;
    auto app_state = std::make_shared<AppState>();
    app_state->db = open_library_database(dir / "vorneth.sqlite");
    app_state->player = std::make_shared<Player>(nullptr, std::make_shared<SoundfontCell>());
    app_state->editor = std::make_shared<Editor>();
    app_state->editor->db = app_state->db;
    app_state->editor->player = app_state->player;
    app.manage(app_state);
    const SongNotes notes = large_song(static_cast<int>(state.range(0)));
    testing::store_song(*app_state->db, testing::ready_song("a"), notes);
    testing::store_song(*app_state->db, testing::ready_song("b"), notes);

    commands::CommandTable table;
    add_player_commands(table);
    testing::CommandCaller caller(
        std::move(table), [](std::function<void()> work) { work(); }, app);
    bool odd = false;
    for (auto _ : state) {
        odd = !odd;
        auto answer = caller.call("player_load", {{"id", odd ? "a" : "b"}});
        if (!answer.ok) state.SkipWithError(answer.text.c_str());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlayerLoad)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
