// The notes commands through the dispatcher, on a real library file, the stand-in hand model of
// the build tree and a real player; blocking work runs at once on the test's thread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/commands/notes.h"
#include "app/database/schema.h"
#include "app/library/songs.h"
#include "app/notes/document.h"
#include "app/notes/midi.h"
#include "app/state.h"
#include "app/tests/support/fake_window.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;

// Keeps what a command answered so the test can look at it after the dispatch. A body that isn't
// valid JSON makes the parse throw, and a second delivery would replace the first.
class AnswerResolver : public platform::Resolver {
public:
    // Empty until deliver runs, which lets call() tell a command that gave no answer from one that
    // failed. The bool is true for success; ordered_json keeps the keys in the order they were
    // sent.
    std::optional<std::pair<bool, nlohmann::ordered_json>> answer;
    // The body as delivered, so tests can compare key order and number spelling, which parsed JSON
    // would not pin down.
    std::string text;

protected:
    void deliver(bool ok, std::string body) override {
        text = body;
        answer = {ok, nlohmann::ordered_json::parse(body)};
    }
};

// Duration 300 and velocity 90 are fixed here, and the expected JSON and MIDI lines below rely on
// both.
Note note(std::int64_t time, std::uint8_t pitch, bool left, std::uint8_t finger = 0, bool fixed = false) {
    return Note{time, 300, pitch, left, 90, finger, fixed};
}

// Six notes, three for each hand. The offset of 1200 lies before the first note at 2000, so
// exported times stay positive (2000 becomes 800).
SongNotes song_with_chords() {
    SongNotes song;
    // Right hand: 2000 and 2020 snap into one chord; left: a chord at 2000, a note at 2500.
    song.notes = {note(2000, 40, true),           note(2000, 60, false, 1), note(2000, 47, true),
                  note(2020, 64, false, 3, true), note(2500, 43, true),     note(2600, 67, false)};
    song.pedals = {Pedal{2000, 700, 64, 127}};
    song.offset_ms = 1200;
    sort_notes(song.notes);
    return song;
}

// Gives every test its own folder, database, player and editor, with the song "s1" already stored.
// The hand model is the one thing shared by the whole suite.
class NotesCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Loaded once for the suite and handed to each test's editor through the shared pointer.
        model_ = std::make_shared<HandModel>(HandModel::load(testing::resources_dir() / "models" / "hands.onnx"));
    }
    static void TearDownTestSuite() { model_.reset(); }

    // The order matters: the editor copies the database and player pointers, so both must exist
    // before it is filled in, and the state must be managed before a command is dispatched, or the
    // command is rejected.
    void SetUp() override {
        state_->media_dir = dir_ / "media";
        state_->db = open_library_database(dir_ / "vorneth.sqlite");
        state_->player = std::make_shared<Player>([](PlayerState) {}, std::make_shared<SoundfontCell>());
        state_->editor = std::make_shared<Editor>();
        state_->editor->db = state_->db;
        state_->editor->player = state_->player;
        state_->editor->hand_model = model_;
        app_.manage(state_);
        commands::CommandTable table;
        add_notes_commands(table);
        // The runner calls the work inline, so the answer is already in the resolver when
        // dispatch_command returns and no test has to wait.
        dispatcher_.emplace(std::move(table), [](std::function<void()> work) { work(); });
        add_song("s1", song_with_chords());
    }

    // Writes straight to the database, past the commands, so it adds nothing to the announcements
    // the tests count. Without notes the song is stored as importing and gets no song_notes row.
    void add_song(const std::string& id, const std::optional<SongNotes>& notes) {
        Song s;
        s.id = id;
        s.title = id;
        s.source_kind = "midi";
        s.source = "x.mid";
        s.status = notes ? SongStatus::ready : SongStatus::importing;
        s.created_at = "2026-01-01T00:00:00Z";
        auto connection = state_->db->lock();
        insert_song_row(*connection, s);
        if (notes) {
            connection->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", id, song_notes_json(*notes));
        }
    }

    // Sends one command through the dispatcher and also leaves the raw answer text in last_text_
    // for ok(). If no answer came, the expectation has already failed, and the caller gets a
    // failed null answer instead of reading an empty optional.
    std::pair<bool, nlohmann::ordered_json> call(const std::string& name, nlohmann::json args) {
        auto resolver = std::make_shared<AnswerResolver>();
        EXPECT_TRUE(
            dispatcher_->dispatch_command(platform::InvokeCall{name, std::move(args), window_, &app_, resolver}));
        EXPECT_TRUE(resolver->answer) << name;
        last_text_ = resolver->text;
        return resolver->answer.value_or(std::pair{false, nlohmann::ordered_json()});
    }

    // The answer text of a call that must succeed.
    std::string ok(const std::string& name, nlohmann::json args) {
        auto [success, answer] = call(name, std::move(args));
        EXPECT_TRUE(success) << name << ": " << answer;
        return last_text_;
    }

    // A string answer comes back without its JSON quotes, so tests can compare plain messages;
    // another kind of answer is dumped as JSON and shows up in the mismatch.
    std::string rejection(const std::string& name, nlohmann::json args) {
        auto [success, answer] = call(name, std::move(args));
        EXPECT_FALSE(success) << name << ": " << answer;
        return answer.is_string() ? answer.get<std::string>() : answer.dump();
    }

    // Counts since the fixture was built, so the numbers a test expects add up from step to step.
    // The payload must match exactly: an event that named a second domain would not count.
    std::size_t notes_announcements() {
        std::size_t count = 0;
        for (const auto& e : app_.emitted()) {
            if (e.event == "db:invalidated" && e.payload_json == R"({"domains":["song-notes"]})") ++count;
        }
        return count;
    }

    std::string stored(const std::string& id) { return read_song_notes(*state_->db, id).value_or("(none)"); }

    static inline std::shared_ptr<HandModel> model_;
    // Declared before the state and the handles, so it is destroyed after them and the folder
    // outlives the open database.
    testing::TempDir dir_;
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    platform::HeadlessAppHandle app_;
    std::shared_ptr<testing::FakeWindow> window_ = std::make_shared<testing::FakeWindow>();
    // Optional because the command table has to be filled in SetUp before the dispatcher can be
    // built.
    std::optional<commands::Dispatcher> dispatcher_;
    std::string last_text_;
};

TEST_F(NotesCommandsTest, GetSongNotesAnswersTheStoredNotesWithTheirChords) {
    // The answer is the stored text with its closing brace replaced by the chords, hence the cut
    // at size - 1 on both sides.
    const auto stored_text = stored("s1");
    const auto answer = ok("get_song_notes", {{"id", "s1"}});
    // The stored document, word for word, then the chords.
    ASSERT_EQ(answer.substr(0, stored_text.size() - 1), stored_text.substr(0, stored_text.size() - 1));
    // The note stored at 2020 appears in the chord with time 2000, the chord's own time, while the
    // left note at 2500 stands alone. The key fingerFixed is written just for the note whose
    // finger is fixed.
    EXPECT_EQ(
        answer.substr(stored_text.size() - 1),
        R"(,"chords":{"left":[)"
        R"({"time":2000,"notes":[{"time":2000,"duration":300,"note":40,"left":true,"velocity":90,"finger":0},)"
        R"({"time":2000,"duration":300,"note":47,"left":true,"velocity":90,"finger":0}]},)"
        R"({"time":2500,"notes":[{"time":2500,"duration":300,"note":43,"left":true,"velocity":90,"finger":0}]}],)"
        R"("right":[)"
        R"({"time":2000,"notes":[{"time":2000,"duration":300,"note":60,"left":false,"velocity":90,"finger":1},)"
        R"({"time":2000,"duration":300,"note":64,"left":false,"velocity":90,"finger":3,"fingerFixed":true}]},)"
        R"({"time":2600,"notes":[{"time":2600,"duration":300,"note":67,"left":false,"velocity":90,"finger":0}]}]}})");

    // Having no notes differs from having no notes row: an empty song answers a full document with
    // empty chords, while a song still importing and an unknown id both answer null without an
    // error.
    add_song("empty", SongNotes{});
    EXPECT_EQ(ok("get_song_notes", {{"id", "empty"}}),
              R"({"notes":[],"pedals":[],"offsetMs":0,"chords":{"left":[],"right":[]}})");
    add_song("importing", std::nullopt);
    EXPECT_EQ(ok("get_song_notes", {{"id", "importing"}}), "null");
    EXPECT_EQ(ok("get_song_notes", {{"id", "nobody"}}), "null");

    // Stored text that can't be read is a rejection, not null. The replacement is 12 characters
    // long, so the missing field is noticed at its closing brace, column 12.
    state_->db->lock()->execute("UPDATE song_notes SET notes = '{\"notes\":[]}' WHERE song_id = 's1'");
    EXPECT_EQ(rejection("get_song_notes", {{"id", "s1"}}), "missing field `pedals` at line 1 column 12");
}

TEST_F(NotesCommandsTest, EditUndoRedoAndStateAnnounceEverySuccess) {
    EXPECT_EQ(ok("edit_state", {{"id", "s1"}}), R"({"canUndo":false,"canRedo":false})");
    // Nothing to undo: the unchanged state, still announced.
    EXPECT_EQ(ok("undo_edit", {{"id", "s1"}}), R"({"canUndo":false,"canRedo":false})");
    EXPECT_EQ(notes_announcements(), 1u);

    const auto before = stored("s1");
    // Takes the song from six notes to five; the undo below must bring back the stored text
    // character for character.
    EXPECT_EQ(ok("edit_notes", {{"id", "s1"}, {"op", {{"kind", "delete"}, {"ids", {0}}}}}),
              R"({"canUndo":true,"canRedo":false})");
    EXPECT_EQ(notes_announcements(), 2u);
    EXPECT_EQ(parse_song_notes(stored("s1")).notes.size(), 5u);
    EXPECT_EQ(ok("undo_edit", {{"id", "s1"}}), R"({"canUndo":false,"canRedo":true})");
    EXPECT_EQ(stored("s1"), before);
    EXPECT_EQ(ok("edit_state", {{"id", "s1"}}), R"({"canUndo":false,"canRedo":true})");
    EXPECT_EQ(ok("redo_edit", {{"id", "s1"}}), R"({"canUndo":true,"canRedo":false})");
    // One from the empty undo, then one each for the edit, the undo and the redo. The edit_state
    // calls add none.
    EXPECT_EQ(notes_announcements(), 4u);

    // The array form reads as well.
    EXPECT_EQ(ok("edit_notes", {{"id", "s1"}, {"op", {"add", 2100, 200, 72, false}}}),
              R"({"canUndo":true,"canRedo":false})");
    EXPECT_EQ(parse_song_notes(stored("s1")).notes.size(), 6u);

    // Deleting the song forgets its history.
    delete_song_and_files(app_, *state_->db, *state_->editor, state_->media_dir, "s1");
    EXPECT_EQ(ok("edit_state", {{"id", "s1"}}), R"({"canUndo":false,"canRedo":false})");
}

TEST_F(NotesCommandsTest, FailedEditsAreRejectedAndAnnounceNothing) {
    const auto before = stored("s1");
    // Each case pairs the arguments with the exact message. Kinds are case sensitive, a whole
    // number written as 10.0 is still refused as an integer, and the last case has valid arguments
    // but an unknown song.
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {{{"id", "s1"}, {"op", {{"kind", "Move"}, {"ids", {1}}, {"deltaMs", 5}, {"deltaPitch", 0}}}},
         "invalid args `op` for command `edit_notes`: unknown variant `Move`, expected one of `move`, `resize`, "
         "`delete`, `setHand`, `setFinger`, `align`, `add`"},
        {{{"id", "s1"}, {"op", {{"kind", "move"}, {"ids", {1}}, {"deltaMs", 10.0}, {"deltaPitch", 0}}}},
         "invalid args `op` for command `edit_notes`: invalid type: floating point `10.0`, expected i64"},
        {{{"id", "s1"}}, "invalid args `op` for command `edit_notes`: command edit_notes missing required key op"},
        {{{"op", {{"kind", "delete"}, {"ids", {0}}}}},
         "invalid args `id` for command `edit_notes`: command edit_notes missing required key id"},
        {{{"id", "nobody"}, {"op", {{"kind", "delete"}, {"ids", {0}}}}}, "no notes for song nobody"},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(rejection("edit_notes", args), message);
    EXPECT_EQ(rejection("undo_edit", {{"id", "nobody"}}), "no notes for song nobody");
    EXPECT_EQ(rejection("redo_edit", {{"id", 7}}),
              "invalid args `id` for command `redo_edit`: invalid type: integer `7`, expected a string");
    // Checked after all the rejections, so a single one that wrote or announced something would
    // fail here.
    EXPECT_EQ(stored("s1"), before);
    EXPECT_EQ(notes_announcements(), 0u);
    // Asking for the state of an unknown song is not an error, unlike editing or undoing it.
    EXPECT_EQ(ok("edit_state", {{"id", "nobody"}}), R"({"canUndo":false,"canRedo":false})");
}

TEST_F(NotesCommandsTest, StateNotYetManagedIsRejected) {
    platform::HeadlessAppHandle bare;
    auto resolver = std::make_shared<AnswerResolver>();
    // Dispatched by hand because call() passes app_, which already has the state.
    dispatcher_->dispatch_command(platform::InvokeCall{"edit_state", {{"id", "s1"}}, window_, &bare, resolver});
    ASSERT_TRUE(resolver->answer);
    EXPECT_EQ(resolver->answer->second,
              "state not managed for field `state` on command `edit_state`. You must call `.manage()` before using "
              "this command");
}

// The exported file as mido, an outside reader, sees it: one line per note, "track pitch start end
// velocity", with times in ticks; mido refuses malformed files.
std::string mido_notes(const fs::path& file) {
    // A note_on with velocity 0 ends a note just as note_off does. An end without a start makes
    // the pop raise, so the script exits with an error and the run below fails.
    const std::string script = R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
assert f.type == 1, f.type
for i, track in enumerate(f.tracks):
    now, on = 0, {}
    for m in track:
        now += m.time
        if m.type == 'note_on' and m.velocity > 0:
            on[m.note] = (now, m.velocity)
        elif m.type in ('note_on', 'note_off'):
            start, velocity = on.pop(m.note)
            print(track.name, m.note, start, now, velocity)
)";
    std::string out;
    EXPECT_EQ(testing::run_program({"/usr/bin/python3", "-c", script, file.string()}, &out), 0) << out;
    return out;
}

TEST_F(NotesCommandsTest, ExportWritesOnlyWhereTheSaveDialogChose) {
    const fs::path target = dir_ / "out" / "song.mid";
    fs::create_directories(target.parent_path());
    EXPECT_EQ(rejection("export_midi", {{"id", "s1"}, {"path", target.string()}}),
              "A song can only be exported to a file chosen in the save dialog");
    EXPECT_FALSE(fs::exists(target));

    grant_save_path(target);
    // The granted path spelled with an extra "." is accepted, so the match does not depend on the
    // literal text.
    EXPECT_EQ(ok("export_midi", {{"id", "s1"}, {"path", (dir_ / "out" / "." / "song.mid").string()}}), "null");

    const SongNotes song = song_with_chords();
    MidiImport back = import_midi_notes(target);
    sort_notes(back.notes);
    std::vector<Note> expected = song.notes;
    // The file's times start at the offset, so 2020 comes back as 820, and fingers are not carried
    // through the MIDI file. Both lists are sorted alike so track order doesn't matter.
    for (auto& n : expected) n.time -= song.offset_ms, n.finger = 0, n.finger_fixed = false;
    sort_notes(expected);
    EXPECT_EQ(back.notes, expected);

    std::string lines;
    for (const auto& n : song.notes) {
        // Ticks equal milliseconds here: the right-hand note 64 at 2020 gives "Right hand 64 820
        // 1120 90".
        lines += fmt::format("{} {} {} {} {}\n", n.left ? "Left hand" : "Right hand", n.note, n.time - song.offset_ms,
                             n.time - song.offset_ms + n.duration, n.velocity);
    }
    // The script prints track by track and as notes end, while the expected lines follow the
    // song's order, so both are sorted before comparing.
    auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(sorted_lines(mido_notes(target)), sorted_lines(lines));

    EXPECT_EQ(rejection("export_midi", {{"id", "nobody"}, {"path", target.string()}}), "no notes for song nobody");
}

}  // namespace
}  // namespace vorneth
