// Library hot paths: listing the whole song library and round-tripping a large notes document.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string_view>

#include "app/database/schema.h"
#include "app/library/songs.h"
#include "app/notes/document.h"
#include "base/tests/support/temp_dir.h"
#include "support/bench_app.h"

namespace vorneth {
namespace {

// A library of `count` ready songs.
SharedDatabase library_of(const std::filesystem::path& file, std::int64_t count) {
    // Used by the listing benchmarks before their loops, so opening and filling the database stay
    // untimed.
    auto db = open_library_database(file);
    bench::add_library_songs(*db, 0, count);
    return db;
}

// What the song list command does: query, filter walk, the answer's JSON text.
void list_songs(benchmark::State& state, std::string_view filter) {
    // The directory is declared before the database, so it is destroyed after it.
    testing::TempDir dir;
    auto db = library_of(dir / "vorneth.sqlite", state.range(0));
    // The progress map stays empty and its mutex uncontended: the listing is measured with no
    // import running.
    std::mutex progress_mutex;
    const ImportProgressMap progress;
    for (auto _ : state) benchmark::DoNotOptimize(song_views_json(*db, filter, progress_mutex, progress));
    // Counts the songs in the library, not those the filter keeps, so filtered and unfiltered
    // rates compare directly.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListSongs(benchmark::State& state) { list_songs(state, ""); }
BENCHMARK(BM_ListSongs)->Arg(10000)->Unit(benchmark::kMillisecond);

// A keystroke in the library's filter: every title is lower-cased and matched, a third kept.
void BM_ListSongsFiltered(benchmark::State& state) { list_songs(state, "No. 1"); }
BENCHMARK(BM_ListSongsFiltered)->Arg(10000)->Unit(benchmark::kMillisecond);

// The database part of BM_ListSongs alone; the difference between the two is the filter walk and
// the JSON.
void BM_ListSongsQueryOnly(benchmark::State& state) {
    testing::TempDir dir;
    auto db = library_of(dir / "vorneth.sqlite", state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(list_songs_query(*db));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListSongsQueryOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_NotesRoundTrip(benchmark::State& state) {
    SongNotes doc;
    for (int i = 0; i < state.range(0); ++i) {
        // Pitches run from 21 to 108, velocities from 40 to 119 and fingers from 0 to 5, so the
        // numbers differ in width as they are written; every fiftieth note has its last flag set.
        doc.notes.push_back(Note{2000 + i * 37, 120 + i % 400, static_cast<std::uint8_t>(21 + i % 88), i % 3 == 0,
                                 static_cast<std::uint8_t>(40 + i % 80), static_cast<std::uint8_t>(i % 6),
                                 i % 50 == 0});
    }
    // One pedal for every twenty notes: 20,000 notes bring 1,000 pedals, each 650 long and
    // starting 700 after the one before, so they don't overlap.
    for (int i = 0; i < state.range(0) / 20; ++i) doc.pedals.push_back(Pedal{i * 700, 650, 64, 127});
    doc.offset_ms = 1500;
    const std::string text = song_notes_json(doc);
    for (auto _ : state) {
        auto parsed = parse_song_notes(text);
        auto written = song_notes_json(parsed);
        benchmark::DoNotOptimize(written);
    }
    // The text is counted once per iteration although it is both parsed and written, so the rate
    // is for whole round trips.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NotesRoundTrip)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_NotesWrite(benchmark::State& state) {
    SongNotes doc;
    // Only the time differs between notes, and there are no pedals; this measures writing without
    // the parsing that BM_NotesRoundTrip includes.
    for (int i = 0; i < state.range(0); ++i) doc.notes.push_back(Note{i * 37, 120, 60, false, 80, 1, false});
    for (auto _ : state) benchmark::DoNotOptimize(song_notes_json(doc));
}
BENCHMARK(BM_NotesWrite)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
