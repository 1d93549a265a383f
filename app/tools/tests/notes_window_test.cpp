/*
 * Checks the text window and the JSON window of a song's notes, along with the time and pitch
 * texts, mostly against exact strings, so a change of wording, spacing or order fails here. Small
 * builders make notes with fixed default fields, and one helper cuts the legend off so that most
 * cases compare chord rows alone. The numbers after # in the expected text are positions in the
 * list passed in, counted from 0, not positions in the window.
 */
#include "app/tools/notes_window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

// The chord rows of a text window: everything after the legend's empty line.
std::string rows_of(const std::string& text) {
    // Only the first empty line splits the text, so the one before a "Stopped at" hint stays in
    // the rows. Text without an empty line comes back whole, and a failed comparison then prints
    // all of it.
    const auto at = text.find("\n\n");
    return at == std::string::npos ? text : text.substr(at + 2);
}

// The fixed fields explain the tail of most expected rows: duration 100 gives "100ms", velocity 64
// gives "v64" and finger 0 gives "f?".
Note note_at(std::int64_t time, std::uint8_t pitch = 60, bool left = false) {
    return Note{time, 100, pitch, left, 64, 0, false};
}

// The expected text lives in a file of the source tree, so a deliberate change of the format must
// change that file too.
TEST(NotesWindow, RendersTheEtudeExampleByteForByte) {
    const std::vector<Note> notes = {
        {0, 500, 60, false, 80, 1, false},
        {10, 480, 48, true, 70, 5, true},
        {20, 500, 64, false, 82, 0, false},
        {1000, 250, 62, false, 75, 2, false},
    };
    EXPECT_EQ(render_notes_text("Etude", notes, 1250, 0, 20000),
              testing::read_file(testing::source_dir() / "app/tools/tests/etude_window.txt"));
}

TEST(NotesWindow, TimeAndPitchTexts) {
    // Negative times print as zero, and minutes do not roll over into hours: 7'200'000 ms is 120
    // minutes. 83456 ms is 60000 + 23000 + 456, hence 1:23.456.
    const std::vector<std::pair<std::int64_t, std::string>> times = {
        {0, "0:00.000"},  {83456, "1:23.456"},       {600000, "10:00.000"}, {59999, "0:59.999"},
        {-1, "0:00.000"}, {7'200'000, "120:00.000"}, {1005, "0:01.005"},
    };
    for (const auto& [ms, text] : times) EXPECT_EQ(format_song_time(ms), text) << ms;

    // The octave is the note divided by 12, less 1: 60 gives 5 - 1, so C4, and 11 gives 0 - 1, so
    // B-1. Black keys are spelled as sharps.
    const std::vector<std::pair<std::uint8_t, std::string>> pitches = {
        {60, "C4"}, {61, "C#4"}, {21, "A0"}, {108, "C8"}, {0, "C-1"}, {11, "B-1"}, {127, "G9"}, {70, "A#4"},
    };
    for (const auto& [note, text] : pitches) EXPECT_EQ(pitch_name(note), text) << int(note);
}

TEST(NotesWindow, ChordsGroupWithinThirtyMsOfTheirFirstOnsetAndHandsSplitRows) {
    struct Case {
        std::vector<Note> notes;
        std::string rows;
    };
    // In the first case the onset at 30 ms still joins the chord begun at 0, because the limit is
    // inclusive, while 31 ms opens a new row.
    const std::vector<Case> cases = {
        {{note_at(0, 60), note_at(30, 62), note_at(31, 64)},
         "0:00.000  R  #0 C4 f? 100ms v64 · #1 D4 f? 100ms v64\n0:00.031  R  #2 E4 f? 100ms v64\n"},
        // The tolerance is measured from the chord's first onset, so it does not chain.
        {{note_at(0, 60), note_at(20, 62), note_at(40, 64)},
         "0:00.000  R  #0 C4 f? 100ms v64 · #1 D4 f? 100ms v64\n0:00.040  R  #2 E4 f? 100ms v64\n"},
        // Rows list the notes by onset then pitch, whatever the stored order; left comes first.
        {{note_at(25, 72), note_at(5, 40, true), note_at(5, 67), note_at(5, 36, true)},
         "0:00.005  L  #3 C2 f? 100ms v64 · #1 E2 f? 100ms v64\n0:00.005  R  #2 G4 f? 100ms v64 · #0 C5 f? 100ms "
         "v64\n"},
        {{{1500, 250, 59, false, 90, 3, true}, {1500, 250, 55, false, 90, 9, false}},
         "0:01.500  R  #1 G3 f9 250ms v90 · #0 B3 f3* 250ms v90\n"},
    };
    // The title and the length of 0 show up only in the header, which rows_of removes.
    for (const auto& c : cases) EXPECT_EQ(rows_of(render_notes_text("T", c.notes, 0, 0, 20000)), c.rows);
}

TEST(NotesWindow, OnlyOnsetsInsideTheHalfOpenWindowCount) {
    const std::vector<Note> notes = {
        {-40, 5000, 50, false, 64, 0, false},  // sounds into the window but starts before it
        note_at(1000, 52),
        note_at(1999, 53),
        note_at(2000, 55),  // the window's end is outside it
    };
    // The header counts all 4 notes of the song but only 2 in the window. The rows keep #1 and #2
    // from the full list, since those are the values edit_notes takes.
    EXPECT_EQ(render_notes_text("W", notes, 4960, 1000, 2000),
              "W: 4 notes over 0:04.960. Showing 0:01.000 to 0:02.000 (2 notes).\n"
              "Rows are chords (onsets within 30 ms): time, hand, then each note as #index pitch finger duration "
              "velocity; f? is an unknown finger and f3* one a person pinned. Pass the #index values to edit_notes."
              "\n\n0:01.000  R  #1 E3 f? 100ms v64\n0:01.999  R  #2 F3 f? 100ms v64\n");
    // The onset at -40 lies inside -100 to 0, so the note is listed, with its time printed as
    // zero.
    EXPECT_EQ(rows_of(render_notes_text("W", notes, 0, -100, 0)), "0:00.000  R  #0 D3 f? 5000ms v64\n");
    EXPECT_EQ(rows_of(render_notes_text("W", notes, 0, 3000, 5000)), "No notes in this window.\n");
}

// `count` notes 100 ms apart from 0, then `shared` notes sharing the next onset, then `after`
// notes 100 ms apart after that.
std::vector<Note> spaced_notes(std::size_t count, std::size_t shared = 0, std::size_t after = 0) {
    std::vector<Note> notes;
    std::int64_t time = 0;
    for (std::size_t i = 0; i < count; ++i, time += 100) notes.push_back(note_at(time, 60));
    // Pitches run through the 88 values from 21 to 108 and then start again.
    for (std::size_t i = 0; i < shared; ++i) notes.push_back(note_at(time, static_cast<std::uint8_t>(21 + i % 88)));
    if (shared > 0) time += 100;
    for (std::size_t i = 0; i < after; ++i, time += 100) notes.push_back(note_at(time, 60));
    return notes;
}

TEST(NotesWindow, TheCapStopsBetweenOnsetsAndPointsAtTheRest) {
    struct Case {
        std::string name;
        std::vector<Note> notes;
        std::size_t shown;
        std::string ending;
    };
    // In the second case 599 notes fit and two more share 59900 ms; showing both would make 601,
    // so both wait for the next call. In the last case rows sort by pitch, so the row ends with
    // the last note of pitch 108: index 5 * 88 + 87 = 527.
    const std::vector<Case> cases = {
        {"exactly 600", spaced_notes(600), 600, "0:59.900  R  #599 C4 f? 100ms v64\n"},
        {"601, the last two at one onset", spaced_notes(599, 2), 599,
         "0:59.800  R  #598 C4 f? 100ms v64\n\nStopped at 599 notes; call again with from_ms=59900 for the rest."},
        {"601 apart", spaced_notes(601), 600,
         "0:59.900  R  #599 C4 f? 100ms v64\n\nStopped at 600 notes; call again with from_ms=60000 for the rest."},
        // More notes than the cap at the window's first onset: all of them, so the next call moves on.
        {"605 at the first onset", spaced_notes(0, 605, 3), 605,
         "\n\nStopped at 605 notes; call again with from_ms=100 for the rest."},
        {"605 at the only onset", spaced_notes(0, 605), 605, "#527 C8 f? 100ms v64\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The window ends far past the last onset, so only the cap can cut the list.
        const std::string text = render_notes_text("Cap", c.notes, 0, 0, 1'000'000);
        EXPECT_NE(text.find(fmt::format("({} notes).\n", c.shown)), std::string::npos);
        EXPECT_TRUE(text.ends_with(c.ending)) << text.substr(text.size() - 200);
    }
}

TEST(NotesWindow, JsonWindowKeepsListOrderAndStopsAtTheCap) {
    std::vector<Note> notes;
    notes.push_back(note_at(-5, 60));  // outside the window: indices still count it
    for (int i = 0; i < 700; ++i) notes.push_back(note_at(10'000 - i, static_cast<std::uint8_t>(21 + i % 88)));
    // Distinct values in each field let the dump below show that none is swapped or dropped.
    notes[1] = {10'000, 321, 61, true, 99, 4, true};

    const auto window = notes_window_json(notes, 0, 20'000);
    ASSERT_EQ(window.size(), 600u);
    // The times run downwards from 10000, yet the first entry is index 1: the JSON form does not
    // sort, and the note at -5 holds index 0.
    EXPECT_EQ(window[0].dump(),
              R"({"duration":321,"finger":4,"fingerFixed":true,"index":1,"left":true,"note":61,"pitch":"C#4",)"
              R"("time":10000,"velocity":99})");
    EXPECT_EQ(window[599]["index"], 600);
    // Entry 599 was made with i = 599 and sits one place later in the list.
    EXPECT_EQ(window[599]["time"], 10'000 - 599);
    EXPECT_TRUE(notes_window_json(notes, 10'001, 20'000).empty());
}

}  // namespace
}  // namespace vorneth
