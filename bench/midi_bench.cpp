// MIDI import of a 1 MB Standard MIDI File (two hand tracks with running status, pedals and a
// tempo change every bar), read from disk; and the export of the notes it gives.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/notes/midi.h"

namespace vorneth {
namespace {

// Threshold for the running tally in big_file, tested once a bar. A bar adds 8 * 26 + 14 = 222, so
// the loop ends after 4724 bars, or 113,376 notes at three a beat.
constexpr std::size_t kFileBytes = 1 << 20;

smf::File big_file() {
    smf::File file;
    file.format = 1;
    // 480 ticks a quarter; with the 500,000 microsecond tempo set below, a note of 220 ticks lasts
    // about 229 ms.
    file.division = smf::MetricalDivision{480};
    smf::Track right;
    smf::Track left;
    right.events.push_back({0, smf::MetaEvent{smf::kMetaTrackName, "Right hand"}});
    left.events.push_back({0, smf::MetaEvent{smf::kMetaTrackName, "Left hand"}});
    std::size_t bytes = 0;
    for (int bar = 0; bytes < kFileBytes; ++bar) {
        right.events.push_back({0, smf::MetaEvent{smf::kMetaSetTempo, std::string("\x07\xA1\x20", 3)}});
        right.events.push_back({0, smf::ChannelMessage{smf::kControlChange, 64, 127}});
        for (int beat = 0; beat < 8; ++beat) {
            // Stays within 60 to 89, so key + 4 is at most 93; bass stays within 36 to 55. Bar 1,
            // beat 2 gives key 73 and bass 43.
            const auto key = static_cast<std::uint8_t>(60 + (bar * 7 + beat * 3) % 30);
            const auto bass = static_cast<std::uint8_t>(36 + (bar * 5 + beat) % 20);
            // The first number is the delta from the previous event of the same track, so the 0 on
            // the next note makes the two a chord.
            right.events.push_back({0, smf::ChannelMessage{smf::kNoteOn, key, 90}});
            right.events.push_back({0, smf::ChannelMessage{smf::kNoteOn, static_cast<std::uint8_t>(key + 4), 80}});
            // A note-on with velocity 0 ends the note, which keeps the status byte the same and
            // lets running status go on.
            right.events.push_back({220, smf::ChannelMessage{smf::kNoteOn, key, 0}});
            right.events.push_back({0, smf::ChannelMessage{smf::kNoteOn, static_cast<std::uint8_t>(key + 4), 0}});
            left.events.push_back({beat == 0 ? 0u : 20u, smf::ChannelMessage{smf::kNoteOn, bass, 70}});
            left.events.push_back({220, smf::ChannelMessage{smf::kNoteOn, bass, 0}});
            // Six messages with a status byte each: 17 bytes right and 9 left, as a delta of 220
            // takes two bytes. Running status makes the real file smaller.
            bytes += 26;
        }
        right.events.push_back({20, smf::ChannelMessage{smf::kControlChange, 64, 0}});
        bytes += 14;
    }
    right.events.push_back({0, smf::MetaEvent{smf::kMetaEndOfTrack, {}}});
    left.events.push_back({0, smf::MetaEvent{smf::kMetaEndOfTrack, {}}});
    file.tracks = {right, left};
    return file;
}

// Owns the file on disk for one benchmark's lifetime; the process id in the name keeps parallel
// runs apart.
class MidiFile {
public:
    MidiFile()
        : path_(std::filesystem::temp_directory_path() / ("vorneth-midi-bench-" + std::to_string(getpid()) + ".mid")) {
        bytes_ = smf::serialize(big_file());
        // The temporary stream closes at the end of this statement, so the data is flushed before
        // an import opens the path.
        std::ofstream(path_, std::ios::binary) << bytes_;
    }
    ~MidiFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }
    std::size_t size() const { return bytes_.size(); }

private:
    std::filesystem::path path_;
    std::string bytes_;
};

void BM_ImportMidiFile(benchmark::State& state) {
    const MidiFile file;
    for (auto _ : state) {
        MidiImport imported = import_midi_notes(file.path());
        benchmark::DoNotOptimize(imported);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
    // This extra import runs after the timed loop and does not count towards the result.
    state.counters["notes"] = static_cast<double>(import_midi_notes(file.path()).notes.size());
}
BENCHMARK(BM_ImportMidiFile)->Unit(benchmark::kMillisecond);

void BM_ExportMidi(benchmark::State& state) {
    const MidiFile file;
    MidiImport imported = import_midi_notes(file.path());
    SongNotes song{std::move(imported.notes), std::move(imported.pedals), 0};
    // Import and sorting are done once, before the loop, so only the export is timed.
    sort_notes(song.notes);
    for (auto _ : state) {
        std::string bytes = song_midi_bytes(song);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["notes"] = static_cast<double>(song.notes.size());
}
BENCHMARK(BM_ExportMidi)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorneth

BENCHMARK_MAIN();
