// The tool dispatcher over a real SQLite library: every refusal, failure and answer a caller can
// meet, with the exact texts, kinds and change announcements.
#include <fmt/format.h>

#include "app/tools/tests/tool_fixture.h"

namespace vorneth {
namespace {

using testing::ToolOutcome;

// Announcements are compared as exact payload text, so a change in spacing or member order fails
// the rows that expect one.
const std::string kSongs = R"({"domains":["songs"]})";
const std::string kSongNotes = R"({"domains":["song-notes"]})";

// How an answer is compared: whole, by its start, by a part, or (for a text answer) by the
// start of the text it holds.
enum class Match { exact, prefix, contains, text_prefix };

// One call and what it must give back. The tables use kind 0 for an unknown tool name, 1 for
// arguments that were refused and 2 for a call that was understood but failed.
struct Case {
    std::string name;
    std::string arguments;
    int kind;  // -1 for an answer
    std::string text;
    // Left empty, this asserts that nothing was announced; it does not mean "unchecked". Rows that
    // set only the match mode still have to write {} here first, because the members are filled in
    // order.
    std::vector<std::string> invalidated = {};
    Match match = Match::exact;
};

class Dispatch : public testing::ToolFixture {
protected:
    // Runs the rows in order against the same library and player, so a row sees what earlier rows
    // changed. Moving a row that edits, renames or plays can break the ones after it.
    void run_table(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            // Tags failures with the tool and its arguments, since the assertions below share the
            // same source lines for every row.
            SCOPED_TRACE(c.name + " " + c.arguments);
            const ToolOutcome outcome = call(c.name, c.arguments);
            EXPECT_EQ(outcome.kind, c.kind);
            if (c.match == Match::prefix) {
                // An answer shorter than the expected start fails the comparison rather than
                // throwing, because substr clamps the length.
                EXPECT_EQ(outcome.text.substr(0, c.text.size()), c.text);
            } else if (c.match == Match::text_prefix) {
                // Parsing without exceptions turns malformed text into a discarded value, which is
                // not a string. The ASSERT then leaves run_table, so the remaining rows are
                // skipped while the test body after the table still runs.
                const auto answer = nlohmann::json::parse(outcome.text, nullptr, false);
                ASSERT_TRUE(answer.is_string()) << outcome.text;
                EXPECT_EQ(answer.get<std::string>().substr(0, c.text.size()), c.text);
            } else if (c.match == Match::contains) {
                EXPECT_NE(outcome.text.find(c.text), std::string::npos) << outcome.text;
            } else {
                EXPECT_EQ(outcome.text, c.text);
            }
            // Checked for refusals and failures too, including the number and order of the
            // announcements.
            EXPECT_EQ(outcome.invalidated, c.invalidated);
            // The text form answers the reading tools with the very bytes of the value's dump.
            if (c.name == "list_songs" || c.name == "get_song") {
                // The call is made a second time in text form, so rows for these two tools run
                // twice. Refusals must match as well, not just answers.
                const ToolOutcome text = call(c.name, c.arguments, Answer::text);
                EXPECT_EQ(text.kind, outcome.kind);
                EXPECT_EQ(text.text, outcome.text);
            }
        }
    }
};

TEST_F(Dispatch, LibraryToolsReadArgumentsStrictlyAndAnswerOrRefuse) {
    // An existing directory serves two ends: it makes paths absolute, and used as a path itself it
    // exists without being a file.
    const std::string folder = data.path().string();
    // The complete view, with its members in ascending key order and nulls written out. It holds
    // the title from before the rename, so the rows using it must stay above the rename row.
    const std::string bare_view =
        R"({"audioPath":null,"createdAt":"2026-01-03T00:00:00Z","durationMs":null,"error":null,"id":"s-bare",)"
        R"("progress":null,"source":"Bare.mid","sourceKind":"midi","sourceLabel":"MIDI","status":"ready",)"
        R"("thumbnailPath":null,"title":"Bare"})";
    run_table({
        {"List_Songs", "{}", 0, "no tool named List_Songs"},
        {"list_songs ", "{}", 0, "no tool named list_songs "},
        {"list_songs", "null", -1, R"([{"audioPath":null,"createdAt":"2026-01-04T00:00:00Z")", {}, Match::prefix},
        {"list_songs", R"({"filter":"  bA "})", -1, "[" + bare_view + "]"},
        {"list_songs", R"({"filter":null})", -1, R"([{"audioPath":null,"createdAt":"2026-01-04)", {}, Match::prefix},
        {"list_songs", "[]", 1, "bad arguments: invalid length 0, expected struct Filter with 1 element"},
        {"list_songs", "true", 1, "bad arguments: invalid type: boolean `true`, expected struct Filter"},
        {"get_song", "null", 1, "bad arguments: missing field `id`"},
        {"get_song", R"({"id":"s-bare","extra":[1,{"x":null}]})", -1, bare_view},
        {"get_song", R"(["s-bare"])", -1, bare_view},
        {"get_song", R"(["s-bare",2])", 1, "bad arguments: invalid length 2, expected fewer elements in array"},
        {"get_song", R"("s-bare")", 1, R"(bad arguments: invalid type: string "s-bare", expected struct Id)"},
        {"get_song", "42", 1, "bad arguments: invalid type: integer `42`, expected struct Id"},
        {"get_song", R"({"id":7})", 1, "bad arguments: invalid type: integer `7`, expected a string"},
        {"get_song", R"({"id":"s-bare","id":"s-etude"})", 1, "bad arguments: duplicate field `id`"},
        {"get_song", R"({"id":"nope"})", 2, "no song with id nope"},
        {"delete_song", R"({"id":"s-bare"})", 1, "bad arguments: missing field `confirm`"},
        {"delete_song", R"({"id":"s-bare","confirm":false})", 1, "bad arguments: set confirm to true to delete"},
        {"delete_song", R"({"id":"s-bare","confirm":"yes"})", 1,
         R"(bad arguments: invalid type: string "yes", expected a boolean)"},
        {"rename_song", R"({"id":"nope","title":" \u3000\t"})", 1, "bad arguments: title is empty"},
        {"rename_song", R"({"id":"nope","title":"X"})", 2, "no song with id nope"},
        {"rename_song", R"({"title":"X"})", 1, "bad arguments: missing field `id`"},
        {"rename_song",
         R"({"id":"s-bare","title":"  Bare Two\n"})",
         -1,
         R"({"id":"s-bare","title":"Bare Two"})",
         {kSongs}},
        {"import_url", R"({"url":"ftp://example.com/a"})", 2, "Only http and https links can be imported"},
        {"import_url", "{}", 1, "bad arguments: missing field `url`"},
        {"import_file", R"({"path":"song.mid"})", 1, "bad arguments: path must be absolute"},
        {"import_file", R"({"path":"~/song.mid"})", 1, "bad arguments: path must be absolute"},
        {"import_file", fmt::format(R"({{"path":"{}"}})", folder), 1, "bad arguments: " + folder + " is not a file"},
        {"import_file", fmt::format(R"({{"path":"{}/none.mid"}})", folder), 1,
         "bad arguments: " + folder + "/none.mid is not a file"},
        {"export_midi", R"({"id":"s-etude","path":"out.mid"})", 1, "bad arguments: path must be absolute"},
        {"export_midi", fmt::format(R"({{"id":"s-bare","path":"{}/bare.mid"}})", folder), 2,
         "no notes for song s-bare"},
        {"export_midi",
         fmt::format(R"({{"id":"s-etude","path":"{}/no/such/dir/e.mid"}})", folder),
         2,
         "No such file or directory (os error 2)",
         {},
         Match::contains},
    });
    // Reads the row straight from the database, so the trimmed title is known to be stored and not
    // just echoed in the answer.
    EXPECT_EQ(get_song_row(*state->db, "s-bare").value().title, "Bare Two");
    // The refused deletes and failed imports above must leave the number of songs as it was.
    EXPECT_EQ(list_songs_query(*state->db).size(), 4u);
}

TEST_F(Dispatch, GetNotesChecksTheWindowBeforeTheSongAndTellsWhyThereAreNoNotes) {
    // Begins with a quotation mark because a text answer arrives as a JSON string, and these rows
    // compare its raw dump. The part used here ends before the first line break, so no escapes are
    // involved.
    const std::string header = "\"Etude: 4 notes over 0:01.250. Showing ";
    // Without to_ms, or with null, the window ends 20000 ms after its start: 900 gives 20900 and
    // 1000 gives 21000. A start of -500 is read as 0 before that sum. The largest 64-bit start has
    // no room for the 20000, and the row expects a refusal rather than a wrapped end. Rows pairing
    // the id "nope" with an empty window expect kind 1, which fixes the order of the checks. In
    // the JSON row, total counts the song's 4 notes although the window holds one.
    run_table({
        {"get_notes",
         R"({"id":"s-etude","from_ms":-500})",
         -1,
         header + "0:00.000 to 0:20.000 (4 notes).",
         {},
         Match::prefix},
        {"get_notes",
         R"({"id":"s-etude","from_ms":900,"to_ms":null,"format":"text"})",
         -1,
         header + "0:00.900 to 0:20.900 (1 notes).",
         {},
         Match::prefix},
        {"get_notes", R"({"id":"s-etude","format":"JSON"})", 1,
         "bad arguments: unknown format `JSON`: use text or json"},
        {"get_notes", R"({"id":"s-etude","format":""})", 1, "bad arguments: unknown format ``: use text or json"},
        {"get_notes", R"({"id":"s-etude","to_ms":0})", 1, "bad arguments: to_ms must be after from_ms"},
        {"get_notes", R"({"id":"s-etude","from_ms":5000,"to_ms":1000})", 1,
         "bad arguments: to_ms must be after from_ms"},
        {"get_notes", R"({"id":"nope","from_ms":100,"to_ms":100})", 1, "bad arguments: to_ms must be after from_ms"},
        {"get_notes", R"({"id":"nope","from_ms":9223372036854775807})", 1,
         "bad arguments: to_ms must be after from_ms"},
        {"get_notes", R"({"id":"s-etude","from_ms":1.5})", 1,
         "bad arguments: invalid type: floating point `1.5`, expected i64"},
        {"get_notes", R"({"id":"s-etude","to_ms":9223372036854775808})", 1,
         "bad arguments: invalid value: integer `9223372036854775808`, expected i64"},
        {"get_notes", R"({"id":"s-etude","format":1})", 1,
         "bad arguments: invalid type: integer `1`, expected a string"},
        {"get_notes", R"(["s-etude"])", 1, "bad arguments: invalid length 1, expected struct GetNotes with 4 elements"},
        {"get_notes", R"(["s-etude",1000,null,"json"])", -1,
         R"({"durationMs":1250,"fromMs":1000,"id":"s-etude","notes":[{"duration":250,"finger":2,)"
         R"("fingerFixed":false,"index":3,"left":false,"note":62,"pitch":"D4","time":1000,"velocity":75}],)"
         R"("title":"Etude","toMs":21000,"total":4})"},
        {"get_notes", R"({"id":"nope"})", 2, "no song with id nope"},
        {"get_notes", R"({"id":"s-pending"})", 2, "Pending has no notes yet (status Importing)"},
        {"get_notes", R"({"id":"s-broken"})", 2, "Broken has no notes yet (status Failed)"},
        {"get_notes", R"({"id":"s-bare"})", 2, "Bare has no notes yet (status Ready)"},
    });
}

// The rows form one editing session on a song of its own, so the expected undo and redo flags
// depend on each step before them.
TEST_F(Dispatch, EditNotesAnswersTheTouchedWindowAndUndoRedoStepThroughIt) {
    add_song("s-move", "Move", SongStatus::ready, "2026-01-05T00:00:00Z");
    SongNotes two;
    // Fingers are already set, so loading the notes has no reason to suggest any. Each successful
    // edit below can then expect exactly one announcement.
    two.notes = {{5000, 500, 60, false, 80, 1, false}, {6000, 500, 64, false, 80, 3, false}};
    store_notes("s-move", two);
    // Holds real line breaks, whereas the raw answer has them escaped. The rows using it therefore
    // need text_prefix, which parses the JSON string before comparing.
    const std::string applied = "Applied. Undo available: true.\n\nMove: 2 notes over ";
    // Moving the onsets 5000 and 6000 by 3000 touches 5000 to 9000, and 2000 either side gives the
    // window 3000 to 11000. The song now ends at 9000 + 500 = 9500. The added note spans 1000 to
    // 1700, so its window ends at 3700 and its start is held at 0. Undo with no history is an
    // answer, not a failure, and still announces a change. After the add, one undo leaves earlier
    // steps to undo, and the redo brings the note back for the last row, where to_ms 1001 just
    // includes onset 1000.
    run_table({
        {"undo_edit", R"({"id":"s-move"})", -1, R"({"canRedo":false,"canUndo":false})", {kSongNotes}},
        {"undo_edit", R"({"id":5})", 1, "bad arguments: invalid type: integer `5`, expected a string"},
        {"redo_edit", R"({"id":"nope"})", 2, "no notes for song nope"},
        {"edit_notes", R"({"id":"s-move"})", 1, "bad arguments: missing field `op`"},
        {"edit_notes", R"({"id":"s-move","op":{"ids":[1],"deltaMs":5,"deltaPitch":0}})", 1,
         "bad arguments: missing field `kind`"},
        {"edit_notes", R"({"id":"s-move","op":{"kind":"Move","ids":[1],"deltaMs":5,"deltaPitch":0}})", 1,
         "bad arguments: unknown variant `Move`, expected one of `move`, `resize`, `delete`, `setHand`, "
         "`setFinger`, `align`, `add`"},
        {"edit_notes", R"({"id":"s-move","op":{"kind":"resize","ids":[1],"deltaMs":10.0}})", 1,
         "bad arguments: invalid type: floating point `10.0`, expected i64"},
        {"edit_notes", R"({"id":"s-bare","op":{"kind":"delete","ids":[0]}})", 2,
         "Bare has no notes yet (status Ready)"},
        {"edit_notes", R"({"id":"nope","op":{"kind":"delete","ids":[0]}})", 2, "no song with id nope"},
        // The span covers the old and the new places, with 2 s either side.
        {"edit_notes",
         R"({"id":"s-move","op":{"kind":"move","ids":[0,1],"deltaMs":3000,"deltaPitch":0}})",
         -1,
         applied + "0:09.500. Showing 0:03.000 to 0:11.000 (2 notes).",
         {kSongNotes},
         Match::text_prefix},
        // Indices past the end still reach the editor, which records an unchanged step.
        {"edit_notes",
         R"({"id":"s-move","op":{"kind":"delete","ids":[2,99]}})",
         -1,
         applied + "0:09.500. Showing 0:00.000 to 0:22.000 (2 notes).",
         {kSongNotes},
         Match::text_prefix},
        {"edit_notes",
         R"({"id":"s-move","op":{"kind":"add","time":1000,"duration":700,"note":72,"left":false}})",
         -1,
         "Applied. Undo available: true.\n\nMove: 3 notes over 0:09.500. Showing 0:00.000 to 0:03.700 (1 notes).",
         {kSongNotes},
         Match::text_prefix},
        {"undo_edit", R"(["s-move"])", -1, R"({"canRedo":true,"canUndo":true})", {kSongNotes}},
        {"redo_edit", R"({"id":"s-move"})", -1, R"({"canRedo":false,"canUndo":true})", {kSongNotes}},
        {"get_notes",
         R"({"id":"s-move","format":"json","to_ms":1001})",
         -1,
         R"({"durationMs":9500,"fromMs":0,"id":"s-move","notes":[{"duration":700,)",
         {},
         Match::prefix},
    });
    // Looks past the answers at what was saved. The added note has the earliest onset and takes
    // index 0, which shifts the two moved notes to 1 and 2; indices from before an edit may thus
    // name other notes after it.
    const auto notes = stored_notes("s-move").notes;
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1].time, 8000);
    EXPECT_EQ(notes[2].time, 9000);
}

// Covers the write hidden inside a read: fingers are filled in and saved once, and later reads
// leave the song alone.
TEST_F(Dispatch, AReadySongGetsItsFingersOnTheFirstReadOnly) {
    add_song("s-raw", "Raw", SongStatus::ready, "2026-01-05T00:00:00Z");
    SongNotes raw;
    // Finger and pinned flag are left to their defaults, which marks the notes as not yet
    // fingered. Two onsets coincide and one follows, so the input has both a chord and a single
    // note.
    raw.notes = {{2000, 400, 48, false, 80}, {2000, 400, 67, false, 80}, {2500, 400, 72, false, 80}};
    store_notes("s-raw", raw);

    const auto first = call("get_notes", R"({"id":"s-raw"})");
    EXPECT_EQ(first.kind, -1) << first.text;
    EXPECT_EQ(first.invalidated, std::vector<std::string>{kSongNotes});
    // Checks the stored notes, not the answer, so suggestions that were shown but never saved
    // would fail here. The cast prints the pitch as a number instead of a character.
    for (const auto& n : stored_notes("s-raw").notes) EXPECT_NE(n.finger, 0) << int(n.note);
    // Only the legend still speaks of an unknown finger.
    EXPECT_EQ(first.text.find("f?"), first.text.rfind("f?")) << first.text;

    // The same text with no announcement shows the second read found the saved fingers and did not
    // suggest or store them again.
    const auto second = call("get_notes", R"({"id":"s-raw"})");
    EXPECT_EQ(second.text, first.text);
    EXPECT_TRUE(second.invalidated.empty());
}

TEST_F(Dispatch, PlayerLoadOpensASongWithNotesAndPlayFollows) {
    // A load that finds no usable song is still expected to announce song-notes, while one refused
    // for its arguments announces nothing. Playing twice must stay playing: the tool toggles the
    // player only when it is stopped. It never reads its arguments, so an array passes too. The
    // seek to 1200.5 lies inside the 1250 ms song and is kept with its fraction; -300 is raised to
    // 0.
    run_table({
        {"player_load", R"({"id":"nope"})", 2, "no song with notes for id nope", {kSongNotes}},
        {"player_load", R"({"id":"s-pending"})", 2, "no song with notes for id s-pending", {kSongNotes}},
        {"player_load", "{}", 1, "bad arguments: missing field `id`"},
        {"player_load", R"({"id":"s-etude"})", -1, R"("songId":"s-etude",)", {kSongNotes}, Match::contains},
        {"player_play", "[]", -1, R"("playing":true,)", {}, Match::contains},
        {"player_play", "{}", -1, R"("playing":true,)", {}, Match::contains},
        {"player_pause", "{}", -1, R"("playing":false,)", {}, Match::contains},
        {"player_seek", R"({"ms":1200.5})", -1, R"("positionMs":1200.5,)", {}, Match::contains},
        {"player_seek", R"([-300])", -1, R"("positionMs":0.0,)", {}, Match::contains},
    });
}

// No song is loaded here, so these rows show which tools work on an empty player and which need
// one.
TEST_F(Dispatch, PlayerToolsRefuseOutOfRangeValuesAndAnswerTheState) {
    // Playing needs a song, but pausing and reading the state do not. player_state returns before
    // looking at its arguments, so a string or a number is accepted. Both speed limits are
    // inclusive: 0.25 and 1.5 pass, 0.24 and 1.51 are refused rather than clamped. A seek to
    // 1500.5 is expected to stay at 0.0, in keeping with a duration of 0.0. The capital letters in
    // Player_State make it an unknown tool, since names are matched exactly.
    run_table({
        {"player_play", "null", 2, "no song loaded; call player_load first"},
        {"player_pause", "null", -1, R"({"durationMs":0.0,)", {}, Match::prefix},
        {"player_state", R"("anything")", -1, R"({"durationMs":0.0,)", {}, Match::prefix},
        {"player_state", "12", -1, R"({"durationMs":0.0,)", {}, Match::prefix},
        {"Player_State", "{}", 0, "no tool named Player_State"},
        {"player_set_speed", R"({"speed":0.24})", 1, "bad arguments: speed must be between 0.25 and 1.5"},
        {"player_set_speed", R"({"speed":1.51})", 1, "bad arguments: speed must be between 0.25 and 1.5"},
        {"player_set_speed", R"({"speed":"1"})", 1, R"(bad arguments: invalid type: string "1", expected f64)"},
        {"player_set_speed", R"({"speed":1.5})", -1, R"("speed":1.5,)", {}, Match::contains},
        {"player_set_speed", R"({"speed":0.25})", -1, R"("speed":0.25,)", {}, Match::contains},
        {"player_seek", R"({"ms":-300})", -1, R"("positionMs":0.0,)", {}, Match::contains},
        {"player_seek", R"({"ms":1500.5})", -1, R"("positionMs":0.0,)", {}, Match::contains},
        {"player_seek", "[]", 1, "bad arguments: invalid length 0, expected struct Seek with 1 element"},
        {"player_set_wait", R"({"hand":"middle","on":true})", 1,
         "bad arguments: unknown variant `middle`, expected `left` or `right`"},
        {"player_set_wait", R"({"hand":"left"})", 1, "bad arguments: missing field `on`"},
        {"player_set_wait", R"({"hand":"left","on":false,"x":1})", -1, R"("waitLeft":false,)", {}, Match::contains},
    });
}

TEST_F(Dispatch, ArgumentTextThatIsNotJsonIsRefused) {
    // Broken JSON gets the same kind as well-formed but wrong arguments. Only the start of the
    // text is compared, which leaves the parser's own wording free to differ.
    const ToolOutcome outcome = call("list_songs", "{");
    EXPECT_EQ(outcome.kind, 1);
    EXPECT_TRUE(outcome.text.starts_with("bad arguments: ")) << outcome.text;
}

}  // namespace
}  // namespace vorneth
