/*
 * Exports small hand-made songs and checks the result as events listed by an outside script, as
 * raw bytes, and as notes read back by the importer. Times in a song are milliseconds, and its
 * offset is taken off them on the way out. song_midi_bytes builds the file in memory and
 * write_notes_midi puts it on disk, so the two are also compared with each other. A song the
 * format cannot hold must be refused with an Error, and a file already at the target must survive
 * that.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "app/database/schema.h"
#include "app/notes/document.h"
#include "app/notes/midi.h"
#include "base/error.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

// The casts keep eight bits, so a key of 48 + 128 reaches the writer as 176 and the masking to
// seven bits is left to it.
Note note(std::int64_t time, std::int64_t duration, int key, bool left, int velocity) {
    return Note{time, duration, static_cast<std::uint8_t>(key), left, static_cast<std::uint8_t>(velocity), 0, false};
}

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
    if (!out.empty()) out.pop_back();
    return out;
}

// The exported file as the standard-library reader of smf_dump.py sees it.
std::string dump(const std::filesystem::path& file) {
    std::string out;
    const auto script = testing::source_dir() / "app/notes/tests/smf_dump.py";
    EXPECT_EQ(testing::run_program({"/usr/bin/python3", script.string(), file.string()}, &out), 0) << out;
    return out;
}

// With 500 ticks per quarter and 0x07A120 = 500000 microseconds per quarter, one tick is one
// millisecond, so an expected tick is the time minus the offset of 2000. On a shared tick the
// note-offs come first, then the pedals, then the note-ons; otherwise a repeated key would be cut
// off by the end of its previous note. Velocity 0 is written as 1 because a note-on of velocity 0
// means a note-off.
TEST(MidiExport, WritesHandsPedalsAndTickOrder) {
    SongNotes song;
    song.offset_ms = 2000;
    song.notes = {
        note(2500, 500, 60, false, 200),  // ticks 500..1000, velocity lowered to 127
        note(3000, 100, 60, false, 0),    // same key from tick 1000: its note-on follows the note-off
        note(1000, 300, 64, false, 90),   // before the offset: starts at tick 0, keeps its length
        note(2000, 0, 67, false, 80),     // no length: one tick
        note(3200, 20, 72, false, 100),  note(2000, 1000, 48 + 128, true, 64),  // key keeps its low seven bits
    };
    song.pedals = {
        {2300, 200, 64, 10},  // down raised to 64, after the note-off on its tick
        {3100, 50, 67, 127},
        {3200, 10, 64 + 128, 200},  // controller's low seven bits; value lowered to 127
    };
    testing::TempDir dir;
    write_notes_midi(song, dir / "song.mid");

    EXPECT_EQ(dump(dir / "song.mid"),
              "header 1 2 500\n"
              "track 0\n"
              "0 meta 03 Right hand\n"
              "0 meta 51 07a120\n"
              "0 note_on ch0 64 90\n"
              "0 note_on ch0 67 80\n"
              "1 note_off ch0 67 0\n"
              "300 note_off ch0 64 0\n"
              "300 control ch0 64 64\n"
              "500 control ch0 64 0\n"
              "500 note_on ch0 60 127\n"
              "1000 note_off ch0 60 0\n"
              "1000 note_on ch0 60 1\n"
              "1100 note_off ch0 60 0\n"
              "1100 control ch0 67 127\n"
              "1150 control ch0 67 0\n"
              "1200 control ch0 64 127\n"
              "1200 note_on ch0 72 100\n"
              "1210 control ch0 64 0\n"
              "1220 note_off ch0 72 0\n"
              "1220 meta 2f\n"
              "track 1\n"
              "0 meta 03 Left hand\n"
              "0 meta 51 07a120\n"
              "0 note_on ch0 48 64\n"
              "1000 note_off ch0 48 0\n"
              "1000 meta 2f\n");
}

TEST(MidiExport, WritesExactBytes) {
    SongNotes song;
    song.notes = {note(0, 10, 60, false, 100), note(10, 5, 62, false, 90), note(10, 5, 64, false, 91),
                  note(10, 5, 67, false, 92)};
    const std::string bytes = song_midi_bytes(song);
    // Header length 6, format 1, two tracks and 01F4 = 500 ticks per quarter.
    EXPECT_EQ(hex(bytes.substr(0, 14)), "4D 54 68 64 00 00 00 06 00 01 00 02 01 F4");
    // A chord after a note-off: the later note-ons carry no status byte.
    const std::string right_body = bytes.substr(22, bytes.find("MTrk", 22) - 22);
    // The body starts at byte 22, after the 14-byte file header and the 8 bytes of the chunk's
    // name and length. Deltas count from the previous event: 0A ends the first note at 10 ms, the
    // chord follows with 00, and 05 ends it at 15 ms. The chord's note-offs share one status byte
    // too.
    EXPECT_EQ(hex(right_body),
              "00 FF 03 0A 52 69 67 68 74 20 68 61 6E 64 "
              "00 FF 51 03 07 A1 20 "
              "00 90 3C 64 "
              "0A 80 3C 00 "
              "00 90 3E 5A 00 40 5B 00 43 5C "
              "05 80 3E 00 00 40 00 00 43 00 "
              "00 FF 2F 00");
    // Every note is right-handed, so the left track is its name, the tempo and its end.
    const std::string left = bytes.substr(bytes.find("MTrk", 22));
    // The length 0x18 is 24 bytes: 13 for the name event, 7 for the tempo and 4 for the end.
    EXPECT_EQ(hex(left),
              "4D 54 72 6B 00 00 00 18 "
              "00 FF 03 09 4C 65 66 74 20 68 61 6E 64 "
              "00 FF 51 03 07 A1 20 "
              "00 FF 2F 00");
}

TEST(MidiExport, ImportReadsTheSameSongBack) {
    SongNotes song;
    song.offset_ms = -500;
    // No key is struck again while it sounds, which keeps the pairing unambiguous: right-hand keys
    // return after 12 steps or 1644 ms and last at most 129 ms, left-hand keys return after 959 ms
    // and last 300 ms.
    for (int i = 0; i < 40; ++i) {
        const std::int64_t t = i * 137;
        song.notes.push_back(note(t, 90 + i, 60 + i % 12, false, 30 + i));
        song.notes.push_back(note(t, 300, 36 + i % 7, true, 100 - i));
    }
    song.notes.push_back(note(6000, 1, 108, false, 127));
    song.pedals = {{0, 700, 64, 127}, {900, 2000, 67, 80}, {3000, 10, 64, 64}};
    sort_notes(song.notes);
    testing::TempDir dir;
    write_notes_midi(song, dir / "song.mid");

    MidiImport back = import_midi_notes(dir / "song.mid");
    EXPECT_EQ(back.hands, Hands::decided);
    sort_notes(back.notes);
    std::vector<Note> expected = song.notes;
    // The offset is not read back, so imported times are the exported ones: with an offset of
    // -500, a note at 0 returns at 500.
    for (auto& n : expected) n.time -= song.offset_ms;
    EXPECT_EQ(back.notes, expected);
    std::vector<Pedal> expected_pedals = song.pedals;
    for (auto& p : expected_pedals) p.time -= song.offset_ms;
    const auto by_time = [](const Pedal& a, const Pedal& b) { return a.time < b.time; };
    std::sort(back.pedals.begin(), back.pedals.end(), by_time);
    EXPECT_EQ(back.pedals, expected_pedals);
}

// A second note-on of a sounding key ends the first for every reader: such notes must still all
// come back.
TEST(MidiExport, NotesOfAKeyThatIsStillSoundingAreAllWritten) {
    SongNotes song;
    for (int i = 0; i < 45; ++i) song.notes.push_back(note(i * 200, 150, 50 + i % 20, i % 3 == 0, 64));
    song.notes.push_back(note(1000, 150, 55, false, 90));  // the exact twin of a note above
    song.notes.push_back(note(1100, 400, 55, false, 70));  // starts while both still sound
    song.notes.push_back(note(0, 150, 50, true, 64));      // a twin in the left hand
    sort_notes(song.notes);
    testing::TempDir dir;
    write_notes_midi(song, dir / "song.mid");
    MidiImport back = import_midi_notes(dir / "song.mid");
    sort_notes(back.notes);
    ASSERT_EQ(back.notes.size(), song.notes.size());
    // Twins read back in either order of their velocities.
    const auto key = [](const Note& n) { return std::tuple(n.time, n.note, n.duration, n.left); };
    for (std::size_t i = 0; i < song.notes.size(); ++i) EXPECT_EQ(key(back.notes[i]), key(song.notes[i])) << i;

    SongNotes crowded;
    // From 16 ms to 1000 ms all 17 notes of this one key sound together, one more than the sixteen
    // channels that could keep them apart.
    for (int i = 0; i < 17; ++i) crowded.notes.push_back(note(i, 1000, 60, false, 64));
    EXPECT_THROW(song_midi_bytes(crowded), Error);
}

TEST(MidiExport, FailuresLeaveNoFileAndKeepTheOldOne) {
    testing::TempDir dir;
    SongNotes song;
    song.notes = {note(0, 100, 60, false, 100)};

    try {
        write_notes_midi(song, dir / "missing" / "song.mid");
        FAIL() << "wrote into a missing folder";
    } catch (const Error& e) {
        EXPECT_NE(error_text(e).find("No such file or directory"), std::string::npos) << error_text(e);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    testing::write_file(dir / "song.mid", "earlier export");
    SongNotes too_long = song;
    // The first note ends at 100, so the gap is exactly 0x10000000. The longest delta is
    // 0x0FFFFFFF, four bytes of seven bits, which makes this the smallest gap that must be
    // refused.
    too_long.notes.push_back(note(0x10000000 + 100, 100, 62, false, 100));
    try {
        write_notes_midi(too_long, dir / "song.mid");
        FAIL() << "wrote a gap beyond a MIDI delta";
    } catch (const Error& e) {
        EXPECT_EQ(error_text(e), "a gap of 268435456 ms between two events is too long for a MIDI file");
    }
    EXPECT_EQ(testing::read_file(dir / "song.mid"), "earlier export");

    write_notes_midi(song, dir / "song.mid");
    EXPECT_EQ(testing::read_file(dir / "song.mid"), song_midi_bytes(song));
    // One directory entry means that neither the refused export nor the successful one left a
    // temporary file beside the song.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(MidiExport, ExtremeTimesSaturateInsteadOfOverflowing) {
    SongNotes song;
    // The start minus this offset does not fit in 64 bits, and signed overflow is undefined
    // behaviour, so the subtraction itself has to saturate.
    song.offset_ms = INT64_MAX;
    song.notes = {note(INT64_MIN, INT64_MAX, 60, false, 100)};
    // Start clamps to tick 0; the end saturates and is refused as a gap, not wrapped around.
    EXPECT_THROW(song_midi_bytes(song), Error);
}

TEST(MidiExport, WritesASavedSongFromTheLibrary) {
    testing::TempDir dir;
    const SharedDatabase db = open_library_database(dir / "library.sqlite");
    SongNotes song;
    song.offset_ms = 2000;
    song.notes = {note(2500, 250, 60, false, 90), note(2600, 100, 43, true, 70)};
    song.pedals = {{2400, 600, 64, 127}};
    {
        // The inner scope gives the connection back before write_song_midi is handed the same
        // database.
        auto connection = db->lock();
        connection->execute(
            "INSERT INTO songs (id, title, source_kind, source, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            "ready", "Ready", "file", "/x.mid", "ready", "2026-01-01T00:00:00+00:00");
        connection->execute(
            "INSERT INTO songs (id, title, source_kind, source, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            "failed", "Failed", "file", "/y.mp3", "failed", "2026-01-01T00:00:00+00:00");
        // Only "ready" gets a row of notes; "failed" exists in songs alone, which is what the
        // error below reports.
        connection->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", "ready", song_notes_json(song));
    }

    write_song_midi(*db, "ready", dir / "ready.mid");
    // Equal bytes show that the offset, the notes and the pedals all survive being stored as JSON.
    EXPECT_EQ(testing::read_file(dir / "ready.mid"), song_midi_bytes(song));

    try {
        write_song_midi(*db, "failed", dir / "failed.mid");
        FAIL() << "exported a song without notes";
    } catch (const Error& e) {
        EXPECT_EQ(error_text(e), "no notes for song failed");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "failed.mid"));
}

}  // namespace
}  // namespace vorneth
