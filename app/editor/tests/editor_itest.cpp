// The editor on a real library file with the stand-in hand model of the build tree and a real
// player (without an output stream).
#include <gtest/gtest.h>

#include <thread>

#include "app/database/schema.h"
#include "app/editor/edit_op.h"
#include "app/editor/editor.h"
#include "app/notes/document.h"
#include "app/notes/hands.h"
#include "base/tests/support/temp_dir.h"
#include "core/player/engine.h"

namespace vorneth {
namespace {

using testing::failure_of;

// The notes start with finger 0 and unpinned, so any finger found later came from an edit or from
// the hand model.
Note note(std::int64_t time, std::uint8_t pitch, bool left = false) {
    return Note{time, 400, pitch, left, 70, 0, false};
}

// Listed by time and then by pitch, the order the editor stores, so the ids used in the tests are
// positions in this list: 0 and 2 are the left-hand notes and 4 is the last. The pedal and the
// offset are there to show that edits carry them along.
SongNotes melody() {
    SongNotes song;
    song.notes = {note(2000, 48, true), note(2000, 64), note(2500, 50, true), note(2500, 67), note(3000, 72)};
    song.pedals = {Pedal{2000, 900, 64, 127}};
    song.offset_ms = 1500;
    return song;
}

// Each test gets its own library file, player and empty histories; only the hand model is shared,
// because it is loaded once for the suite.
class EditorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model_ = std::make_shared<HandModel>(HandModel::load(testing::resources_dir() / "models" / "hands.onnx"));
    }
    // Lets go of the model when the suite ends and not during the destruction of statics.
    static void TearDownTestSuite() { model_.reset(); }

    void SetUp() override {
        editor_.db = open_library_database(dir_ / "vorneth.sqlite");
        editor_.hand_model = model_;
        editor_.player = std::make_shared<Player>(
            [this](PlayerState state) {
                // Edits may run on several threads, and each save publishes from the thread that
                // made it, so the list needs its own lock.
                std::lock_guard lock(published_mutex_);
                published_.push_back(std::move(state));
            },
            std::make_shared<SoundfontCell>());
        add_song("s1", melody());
    }

    // Writes the rows directly and not through the editor, so that a new song has no history and
    // nothing is published for it. The id serves as the title too.
    void add_song(const std::string& id, const SongNotes& notes) {
        auto connection = editor_.db->lock();
        connection->execute(
            "INSERT INTO songs (id, title, source_kind, source, status, created_at) "
            "VALUES (?1, ?1, 'midi', 'x.mid', 'ready', '2026-01-01T00:00:00Z')",
            id);
        connection->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", id, song_notes_json(notes));
    }

    // Gives the raw text, so that tests can compare versions exactly and not just note by note.
    std::string stored(const std::string& id) { return read_song_notes(*editor_.db, id).value_or("(none)"); }
    SongNotes stored_notes(const std::string& id) { return parse_song_notes(stored(id)); }

    std::size_t published_count() {
        std::lock_guard lock(published_mutex_);
        return published_.size();
    }

    EditState edit(const EditOp& op, const std::string& id = "s1") { return apply_edit(editor_, id, op); }

    static inline std::shared_ptr<HandModel> model_;
    testing::TempDir dir_;
    Editor editor_;
    std::mutex published_mutex_;
    std::vector<PlayerState> published_;
};

void expect_fingered(const SongNotes& song) {
    // The pitch is cast for the failure message, which would otherwise print it as a character.
    for (const auto& n : song.notes) EXPECT_TRUE(n.finger >= 1 && n.finger <= 5) << int(n.note);
}

TEST_F(EditorTest, AnEditIsSortedFingeredSavedAndRecorded) {
    const auto before = stored("s1");
    // Moves the last note before the first: the stored list comes back sorted.
    EXPECT_EQ(edit({EditOp::Move{{4}, -2000, -12}}), (EditState{true, false}));
    const auto after = stored_notes("s1");
    ASSERT_EQ(after.notes.size(), 5u);
    // The moved note goes from 3000 to 1000 and from pitch 72 to 60. The nearest other onset is
    // 2000, far outside the snapping range, so it stays at 1000 and sorting puts it first.
    EXPECT_EQ(after.notes[0].time, 1000);
    EXPECT_EQ(after.notes[0].note, 60);
    EXPECT_EQ(after.pedals, melody().pedals);
    EXPECT_EQ(after.offset_ms, 1500);
    expect_fingered(after);
    // The snapshot is the version as it was loaded, without the fingers the edit added.
    EXPECT_EQ(editor_.histories.at("s1").undo.front(), parse_song_notes(before));

    // Ids all out of range: no note moves, yet the fingers are suggested, saved and recorded.
    EXPECT_EQ(edit({EditOp::Delete{{99}}}), (EditState{true, false}));
    // An edit that selects nothing is a full edit to the history and costs one of its steps.
    EXPECT_EQ(editor_.histories.at("s1").undo.size(), 2u);
    EXPECT_EQ(stored_notes("s1").notes.size(), 5u);
    // No entry is left once the guards are gone, so the lock map does not grow with the songs
    // edited.
    EXPECT_EQ(editor_.edit_locks.size(), 0u);
}

TEST_F(EditorTest, UndoIsAHundredStepsDeep) {
    // versions[i] is the text after i edits, with the untouched song at 0.
    std::vector<std::string> versions = {stored("s1")};
    // One edit more than kUndoDepth, so the oldest snapshot has to go. Each adds 10 ms to the
    // first note, which makes 400 + 1010 after 101 edits.
    for (int i = 0; i < 101; ++i) {
        edit({EditOp::Resize{{0}, 10}});
        versions.push_back(stored("s1"));
    }
    EXPECT_EQ(stored_notes("s1").notes[0].duration, 400 + 1010);
    for (int i = 0; i < 100; ++i) {
        const auto state = undo_redo_edit(editor_, "s1", HistoryStep::undo);
        // The undo at i = 98 leaves one snapshot, and the one at i = 99 takes it, so can_undo
        // turns false exactly there.
        EXPECT_EQ(state, (EditState{i < 99, true})) << i;
    }
    // The notes after the first edit: the snapshot before it fell out of the history.
    EXPECT_EQ(stored("s1"), versions[1]);
    const auto saves = published_count();
    // The undo list is empty here, so the call returns the current state before it reaches the
    // save.
    EXPECT_EQ(undo_redo_edit(editor_, "s1", HistoryStep::undo), (EditState{false, true}));
    EXPECT_EQ(stored("s1"), versions[1]);
    EXPECT_EQ(published_count(), saves) << "nothing to undo saves nothing";

    // An edit empties redo.
    EXPECT_EQ(edit({EditOp::Resize{{0}, 10}}), (EditState{true, false}));
    EXPECT_EQ(editor_.histories.at("s1").redo.size(), 0u);
}

TEST_F(EditorTest, UndoThenRedoRestoresTheStoredNotesExactly) {
    edit({EditOp::SetFinger{{1}, 4}});
    edit({EditOp::SetHand{{4}, true}});
    const auto edited = stored("s1");
    // Makes sure the pin reached the stored text, since otherwise the comparisons below would
    // prove less.
    EXPECT_NE(edited.find("\"fingerFixed\":true"), std::string::npos);

    EXPECT_EQ(undo_redo_edit(editor_, "s1", HistoryStep::undo), (EditState{true, true}));
    EXPECT_EQ(undo_redo_edit(editor_, "s1", HistoryStep::undo), (EditState{false, true}));
    // The song had no fingers before the first edit and has none again, which shows that undo
    // stores the snapshot without fingering it anew.
    EXPECT_EQ(stored_notes("s1"), melody());
    EXPECT_EQ(undo_redo_edit(editor_, "s1", HistoryStep::redo), (EditState{true, true}));
    EXPECT_EQ(undo_redo_edit(editor_, "s1", HistoryStep::redo), (EditState{true, false}));
    EXPECT_EQ(stored("s1"), edited);
    // Redo has run out, so the state is the same as before and the text stays.
    EXPECT_EQ(undo_redo_edit(editor_, "s1", HistoryStep::redo), (EditState{true, false}));
    EXPECT_EQ(stored("s1"), edited);
}

TEST_F(EditorTest, AFailedSaveLeavesTheHistoryAsItWas) {
    // Two edits and one undo leave one snapshot in each list, so both directions have something to
    // lose when the save fails.
    edit({EditOp::Resize{{0}, 10}});
    edit({EditOp::Resize{{0}, 10}});
    undo_redo_edit(editor_, "s1", HistoryStep::undo);
    const auto history_before = editor_.histories.at("s1");
    const auto stored_before = stored("s1");
    const auto saves = published_count();

    // The trigger refuses updates but not reads, so the notes load and the failure comes inside
    // save_song_notes, after the snapshot has left its list. That is the point where
    // undo_redo_edit must put it back.
    editor_.db->lock()->execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE ON song_notes BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    for (auto step : {HistoryStep::undo, HistoryStep::redo}) {
        EXPECT_EQ(failure_of([&] { undo_redo_edit(editor_, "s1", step); }), "disk says no");
    }
    // An edit records its step after the save, so its failure has nothing to restore.
    EXPECT_EQ(failure_of([&] { edit({EditOp::Delete{{0}}}); }), "disk says no");
    EXPECT_EQ(editor_.histories.at("s1").undo, history_before.undo);
    EXPECT_EQ(editor_.histories.at("s1").redo, history_before.redo);
    EXPECT_EQ(stored("s1"), stored_before);
    EXPECT_EQ(published_count(), saves) << "the player hears of no failed save";

    editor_.db->lock()->execute_batch("DROP TRIGGER refuse;");
    // Once updates work again the restored snapshot is usable: it is the last one in the undo list
    // and leads back to the original melody.
    EXPECT_EQ(undo_redo_edit(editor_, "s1", HistoryStep::undo), (EditState{false, true}));
    EXPECT_EQ(stored_notes("s1"), melody());
}

TEST_F(EditorTest, ASongWithoutNotesIsAnError) {
    EXPECT_EQ(failure_of([&] { edit({EditOp::Delete{{0}}}, "gone"); }), "no notes for song gone");
    EXPECT_EQ(failure_of([&] { undo_redo_edit(editor_, "gone", HistoryStep::undo); }), "no notes for song gone");
    EXPECT_EQ(failure_of([&] { ensure_fingering(editor_, "gone"); }), "no notes for song gone");
    EXPECT_EQ(edit_state_for_song(editor_, "gone"), (EditState{false, false}));
    // The load throws before history_of runs, and edit_state_for_song only looks, so the unknown
    // id leaves no empty history behind.
    EXPECT_EQ(editor_.histories.count("gone"), 0u);
    // A save whose row has gone (the song was deleted meanwhile) stores nothing and says so.
    EXPECT_EQ(failure_of([&] { save_song_notes(editor_, "gone", melody()); }), "no notes for song gone");
    EXPECT_EQ(published_count(), 0u);
}

TEST_F(EditorTest, AFailingHandModelChangesNothing) {
    const auto path = dir_ / "no-logits.onnx";
    std::string out;
    // Builds a model file that loads but fails when it is run. The script's output is shown if it
    // cannot, and the test stops there because the rest depends on the file.
    ASSERT_EQ(testing::run_program(
                  {"/usr/bin/python3", (testing::source_dir() / "app/notes/tests/make_hand_models.py").string(),
                   "no-logits", path.string()},
                  &out),
              0)
        << out;
    // Replaces this fixture's pointer only; the suite's shared model stays as it is for the other
    // tests.
    editor_.hand_model = std::make_shared<HandModel>(HandModel::load(path));
    const auto before = stored("s1");
    // Fingering comes before the save, so its error leaves the row, the history and the player
    // untouched.
    EXPECT_EQ(failure_of([&] { edit({EditOp::Delete{{0}}}); }), "hand model: no logits");
    EXPECT_EQ(failure_of([&] { ensure_fingering(editor_, "s1"); }), "hand model: no logits");
    EXPECT_EQ(stored("s1"), before);
    EXPECT_EQ(edit_state_for_song(editor_, "s1"), (EditState{false, false}));
    EXPECT_EQ(published_count(), 0u);
}

TEST_F(EditorTest, OverlappingEditsOfOneSongAllTakeEffect) {
    constexpr int kEach = 12;
    // The two threads use the same onsets but pitches 30 to 41 and 80 to 91. These overlap neither
    // each other nor the melody, so no added note replaces a twin and a missing pitch can only
    // mean a lost edit.
    auto adder = [this](std::uint8_t first_pitch, bool left) {
        for (int i = 0; i < kEach; ++i) {
            edit({EditOp::Add{5000 + i * 100, 200, static_cast<std::uint8_t>(first_pitch + i), left}});
        }
    };
    std::thread a(adder, 30, true);
    std::thread b(adder, 80, false);
    a.join();
    b.join();
    const auto song = stored_notes("s1");
    // 5 + 24 = 29 notes. Had two edits loaded the same version, the later save would have dropped
    // the other's note.
    EXPECT_EQ(song.notes.size(), 5u + 2 * kEach);
    for (int i = 0; i < kEach; ++i) {
        for (int first : {30, 80}) {
            const auto pitch = static_cast<std::uint8_t>(first + i);
            EXPECT_EQ(
                std::count_if(song.notes.begin(), song.notes.end(), [&](const Note& n) { return n.note == pitch; }), 1)
                << int(pitch);
        }
    }
    // The 24 steps stay below the history's depth, so each edit has to be found here.
    EXPECT_EQ(editor_.histories.at("s1").undo.size(), 2u * kEach);
    EXPECT_EQ(editor_.edit_locks.size(), 0u);
}

TEST_F(EditorTest, TheLoadedSongGetsItsNewScoreAtTheSamePosition) {
    add_song("other", melody());
    // Loads the song by hand and moves to 2600, a position past the start that a reload from the
    // beginning would lose.
    editor_.player->update([](PlayerShared& s) {
        s.song_id = "s1";
        const auto song = melody();
        auto score = build_score(song.notes);
        const double duration = score.duration_ms;
        s.load_score(std::move(score), song.pedals, duration, 1500.0);
        s.seek_to(2600);
    });
    // Copies the data under its mutex, so the states before and after an edit can be compared at
    // leisure.
    auto shared = [&] {
        std::lock_guard lock(editor_.player->shared()->mutex);
        return editor_.player->shared()->data;
    };
    const auto before = shared();
    const auto publishes = published_count();

    edit({EditOp::Delete{{0, 2}}});  // both left-hand notes
    auto after = shared();
    EXPECT_TRUE(after.left_chords.empty());
    // The right-hand notes at 2000, 2500 and 3000 remain, each a chord of its own.
    EXPECT_EQ(after.right_chords.size(), 3u);
    EXPECT_EQ(after.position_ms, 2600);
    EXPECT_EQ(after.seek_count, before.seek_count + 1);
    EXPECT_GT(after.version, before.version);
    EXPECT_EQ(published_count(), publishes + 1);

    // Another song's save leaves the loaded score alone but still publishes.
    edit({EditOp::Delete{{0}}}, "other");
    const auto unrelated = shared();
    // save_song_notes leaves its callback early for a song that is not loaded, so chords and seek
    // count stay while the version still rises.
    EXPECT_EQ(unrelated.right_chords, after.right_chords);
    EXPECT_EQ(unrelated.seek_count, after.seek_count);
    EXPECT_GT(unrelated.version, after.version);
    EXPECT_EQ(published_count(), publishes + 2);
}

TEST_F(EditorTest, EnsureFingeringSuggestsOnlyWhereNoSuggestionIsStored) {
    EXPECT_TRUE(ensure_fingering(editor_, "s1"));
    expect_fingered(stored_notes("s1"));
    // The first call stored suggested fingers, and finding one of them is enough to stop the
    // second.
    EXPECT_FALSE(ensure_fingering(editor_, "s1"));
    EXPECT_EQ(edit_state_for_song(editor_, "s1"), (EditState{false, false})) << "no undo step for it";

    SongNotes pinned = melody();
    for (auto& n : pinned.notes) n.finger = 2, n.finger_fixed = true;
    add_song("pinned", pinned);
    const auto saves = published_count();
    // Pinned fingers are not suggestions, so both calls do the work and save. The notes come out
    // unchanged because fingering keeps each pin.
    EXPECT_TRUE(ensure_fingering(editor_, "pinned"));
    EXPECT_TRUE(ensure_fingering(editor_, "pinned"));
    EXPECT_EQ(published_count(), saves + 2);
    EXPECT_EQ(stored_notes("pinned"), pinned);

    add_song("empty", SongNotes{});
    EXPECT_FALSE(ensure_fingering(editor_, "empty"));

    // Stored out of order: sorted on the way.
    SongNotes shuffled = melody();
    // Puts the note at 3000 first and the one at 2000 with pitch 48 last.
    std::swap(shuffled.notes[0], shuffled.notes[4]);
    add_song("shuffled", shuffled);
    EXPECT_TRUE(ensure_fingering(editor_, "shuffled"));
    // Kept in a variable because begin and end must belong to the same vector, and stored_notes
    // returns a new one on each call.
    auto notes = stored_notes("shuffled").notes;
    EXPECT_TRUE(std::is_sorted(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        return a.time != b.time ? a.time < b.time : a.note < b.note;
    }));
}

}  // namespace
}  // namespace vorneth
