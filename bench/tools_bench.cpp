// Remote tools: the text window of get_notes, alone and as a whole tool call on a real library.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/database/connection.h"
#include "app/notes/document.h"
#include "app/state.h"
#include "app/tools/dispatch.h"
#include "app/tools/notes_window.h"
#include "base/tests/support/temp_dir.h"
#include "platform/audio/offline.h"

namespace vorneth {
namespace {

constexpr int kSongNotes = 20'000;
constexpr std::int64_t kSpacingMs = 37;
// A window of 600 notes in the middle of the song.
constexpr std::int64_t kFrom = 2000 + 9'000 * kSpacingMs;
constexpr std::int64_t kTo = kFrom + 600 * kSpacingMs;

// Fingered notes (so loading them changes nothing), both hands, chords where onsets fall close.
SongNotes long_song() {
    SongNotes doc;
    for (int i = 0; i < kSongNotes; ++i) {
        doc.notes.push_back(Note{2000 + i * kSpacingMs, 120 + i % 400, static_cast<std::uint8_t>(21 + i % 88),
                                 i % 3 == 0, static_cast<std::uint8_t>(40 + i % 80),
                                 static_cast<std::uint8_t>(1 + i % 5), i % 50 == 0});
    }
    return doc;
}

void BM_RenderNotesText(benchmark::State& state) {
    const SongNotes doc = long_song();
    for (auto _ : state) {
        auto text = render_notes_text("Long", doc.notes, 800'000, kFrom, kTo);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RenderNotesText)->Unit(benchmark::kMicrosecond);

// What a caller waits for: read the stored notes, parse them, render the window.
void BM_GetNotesTool(benchmark::State& state) {
    testing::TempDir dir;
    platform::HeadlessAppHandle app;
    AppStateSources sources;
    sources.data_dir = dir / "data";
    sources.resource_dir = testing::resources_dir();
    sources.audio_host = std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{2, 44100}, 512);
    auto app_state = build_app_state(app, std::move(sources));
    app.manage(app_state);
    Song song;
    song.id = "long";
    song.title = "Long";
    song.source_kind = "midi";
    song.source = "long.mid";
    song.status = SongStatus::ready;
    song.created_at = "2026-01-01T00:00:00Z";
    insert_song_row(*app_state->db->lock(), song);
    app_state->db->lock()->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", song.id,
                                   song_notes_json(long_song()));

    const std::string arguments = fmt::format(R"({{"id":"long","from_ms":{},"to_ms":{}}})", kFrom, kTo);
    for (auto _ : state) {
        auto answer = dispatch_tool_call(app, "get_notes", std::string_view(arguments));
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_GetNotesTool)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
