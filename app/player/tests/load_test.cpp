/*
 * Loads songs from a real database file into a player and checks what changed in the player, which
 * events the page was sent and which analytics were queued. The fixture builds a fresh database,
 * player and editor for every test and hands them to the app handle, where the loader looks them
 * up. The telemetry state is shared by the whole suite, so its queue is drained before each test.
 * The tests cover another song, the same song again, missing notes, unreadable notes and notes
 * without fingers.
 */
#include "app/player/load.h"

#include <gtest/gtest.h>

#include "app/database/schema.h"
#include "app/notes/hands.h"
#include "app/player/player_state.h"
#include "app/state.h"
#include "app/telemetry/settings.h"
#include "app/tests/support/stored_song.h"
#include "base/tests/support/temp_dir.h"
#include "core/player/recording.h"

namespace vorneth {
namespace {

using testing::failure_of;
using testing::fingered_note;
using testing::ready_song;
using testing::store_song;

// Two chords a hand, a sustain and a soft pedal; the recording starts 1500 ms into song time.
SongNotes two_chords_a_hand() {
    SongNotes notes;
    // The arguments are start, length, pitch and whether the left hand plays. The left hand gets
    // chords at 2000 and 3000, the right at 2000 and 2500, and the last note ends at 3000 + 1000 =
    // 4000, the song's duration.
    notes.notes = {fingered_note(2000, 500, 48, true), fingered_note(2000, 500, 60, false),
                   fingered_note(2500, 500, 62, false), fingered_note(3000, 1000, 50, true)};
    notes.pedals = {Pedal{2000, 800, 64, 100}, Pedal{2000, 800, 67, 127}};
    notes.offset_ms = 1500;
    return notes;
}

// The loader over a real library file and a player without an output stream; analytics on,
// with nowhere to send, so the test reads the queue.
class LoadSong : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        telemetry_dir = new testing::TempDir;
        telemetry::publish_telemetry_state(telemetry::load_telemetry_state(telemetry_dir->path(), std::nullopt));
    }
    static void TearDownTestSuite() { delete telemetry_dir; }

    void SetUp() override {
        // Drops what an earlier test left behind; the tests compare exact numbers of queued
        // events.
        telemetry::telemetry_state()->take_queue();
        state_->db = open_library_database(dir_ / "vorneth.sqlite");
        // Passes the player's state changes on as "player:state" events, so the tests can see them
        // among the emitted ones.
        state_->player = std::make_shared<Player>([this](PlayerState s) { emit_player_state(app_, s); },
                                                  std::make_shared<SoundfontCell>());
        state_->editor = std::make_shared<Editor>();
        // The editor works on the same database as the loader, so the fingers it saves are there
        // when the loader reads the notes.
        state_->editor->db = state_->db;
        state_->editor->player = state_->player;
        // The loader reaches the database, player and editor through app_state(app), so the state
        // has to be managed before a load.
        app_.manage(state_);
    }

    Player& player() { return *state_->player; }

    // Runs `read` on the player's data under its lock. The plain auto return type copies a
    // returned reference before the lock is released.
    template <typename Read>
    auto shared(Read read) {
        std::lock_guard lock(player().shared()->mutex);
        return read(player().shared()->data);
    }

    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& e : app_.emitted()) names.push_back(e.event + " " + e.payload_json);
        return names;
    }

    // Taking the queue empties it, so each call returns only what was queued since the last one.
    std::vector<nlohmann::json> analytics() { return telemetry::telemetry_state()->take_queue(); }

    static inline testing::TempDir* telemetry_dir = nullptr;
    testing::TempDir dir_;
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    platform::HeadlessAppHandle app_;
};

TEST_F(LoadSong, AnotherSongStartsStoppedWithItsScoreAndKeepsTheUsersChoices) {
    store_song(*state_->db, ready_song("a"), two_chords_a_hand());
    // Gives the old song values that differ from a freshly loaded one, so that each reset has
    // something to undo.
    player().update([](PlayerShared& s) {
        s.song_id = "old";
        s.duration_ms = 90000;
        s.seek_to(40000);
        s.playing = true;
        s.pressed = {61};
        s.onsets = {{61, MonotonicInstant{}}};
        s.track = std::make_shared<BackingTrack>();
    });
    player().set_speed(0.5);
    player().set_wait(Hand::right, false);
    player().set_source(PlaybackSource::recording);
    // Read after the setup above, so that only the load itself is counted.
    const auto seeks = shared([](PlayerShared& s) { return s.seek_count; });

    EXPECT_TRUE(load_song_into_player(app_, "a"));

    shared([&](PlayerShared& s) {
        EXPECT_EQ(s.song_id, "a");
        // An ASSERT inside this lambda leaves just the lambda; the checks after the call still
        // run.
        ASSERT_EQ(s.left_chords.size(), 2u);
        EXPECT_EQ(s.left_chords[1].time, 3000);
        ASSERT_EQ(s.right_chords.size(), 2u);
        EXPECT_EQ(s.right_chords[1].time, 2500);
        // Only the sustain pedal, controller 64, makes an interval: 2000 + 800 = 2800. The soft
        // pedal, 67, makes none.
        EXPECT_EQ(s.pedal_intervals, (std::vector<SustainInterval>{{2000, 2800}}));
        EXPECT_EQ(s.duration_ms, 4000.0);
        EXPECT_EQ(s.offset_ms, 1500.0);
        EXPECT_EQ(s.position_ms, 0.0);
        EXPECT_FALSE(s.playing);
        EXPECT_TRUE(s.pressed.empty());
        EXPECT_TRUE(s.onsets.empty());
        EXPECT_EQ(s.track, nullptr);
        EXPECT_EQ(s.seek_count, seeks + 1);
        // A MIDI song has no recording to play.
        EXPECT_EQ(s.source, PlaybackSource::piano);
        EXPECT_EQ(s.speed, 0.5);
        EXPECT_TRUE(s.wait_left);
        EXPECT_FALSE(s.wait_right);
    });
    const auto emitted = events();
    ASSERT_GE(emitted.size(), 2u);
    // The last two events are compared from the end because the setup emitted some of its own. The
    // player's new state goes out before the page is told to re-read the notes.
    EXPECT_EQ(emitted[emitted.size() - 2], "player:state " + serialize_player_state(player().state()));
    EXPECT_EQ(emitted.back(), R"(db:invalidated {"domains":["song-notes"]})");
    const auto sent = analytics();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["event"], "song_loaded");
    EXPECT_EQ(sent[0]["properties"]["source_kind"], "midi");
    EXPECT_EQ(sent[0]["properties"]["has_audio"], false);
}

TEST_F(LoadSong, TheLoadedSongAgainKeepsItsPositionAndRecording) {
    // The test never creates this file. The loads still succeed, because the song counts as having
    // audio as soon as a path is stored.
    store_song(*state_->db, ready_song("a", (dir_ / "missing.wav").string()), two_chords_a_hand());
    ASSERT_TRUE(load_song_into_player(app_, "a"));
    // An empty track is enough here: the check below compares the pointer, not the contents.
    auto track = std::make_shared<BackingTrack>();
    player().update([&](PlayerShared& s) { s.track = track; });
    player().set_source(PlaybackSource::recording);
    // 3600 lies within the 4000 ms song but past the end of the shortened one.
    player().seek(3600);

    // The notes got shorter meanwhile: the position is clamped to the new end.
    SongNotes shorter = two_chords_a_hand();
    // Removes the note from 3000 to 4000. The last one left starts at 2500 and lasts 500, so the
    // song now ends at 3000.
    shorter.notes.pop_back();
    state_->db->lock()->execute("UPDATE song_notes SET notes = ?1 WHERE song_id = 'a'", song_notes_json(shorter));
    const auto seeks = shared([](PlayerShared& s) { return s.seek_count; });
    ASSERT_TRUE(load_song_into_player(app_, "a"));

    shared([&](PlayerShared& s) {
        EXPECT_EQ(s.duration_ms, 3000.0);
        EXPECT_EQ(s.position_ms, 3000.0);
        EXPECT_EQ(s.left_chords.size(), 1u);
        // The indices are worked out again for the clamped position: the one left chord and both
        // right chords start before 3000, giving 1 and 2.
        EXPECT_EQ(s.left_index, 1u);
        EXPECT_EQ(s.right_index, 2u);
        EXPECT_EQ(s.track, track);
        EXPECT_EQ(s.seek_count, seeks + 1);
        EXPECT_EQ(s.source, PlaybackSource::recording);
    });
    const auto sent = analytics();
    // Loading the same song again is reported as well, so there is one event per load.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["properties"]["source_kind"], "file");
    EXPECT_EQ(sent[1]["properties"]["has_audio"], true);
}

// Still importing, failed, or no song at all: nothing to load, and the page re-reads the notes.
TEST_F(LoadSong, NoSongOrNoNotesAnswersFalseAndLeavesThePlayer) {
    store_song(*state_->db, ready_song("a"), two_chords_a_hand());
    Song importing = ready_song("importing");
    importing.status = SongStatus::importing;
    store_song(*state_->db, importing, std::nullopt);
    ASSERT_TRUE(load_song_into_player(app_, "a"));
    // Moves off the start, so a load that wrongly reset the position would be noticed.
    player().seek(2500);
    // Discards the event of the successful load; the final check is then about the refused ones
    // alone.
    analytics();

    // The first id has a song row without notes, the second has neither.
    for (const char* id : {"importing", "no such song"}) {
        const auto before = shared([](PlayerShared& s) { return std::pair{s.snapshot(), s.version}; });
        const auto emits = app_.emitted().size();
        EXPECT_FALSE(load_song_into_player(app_, id)) << id;
        EXPECT_EQ(shared([](PlayerShared& s) { return std::pair{s.snapshot(), s.version}; }), before) << id;
        const auto emitted = events();
        // Exactly one new event, the request to re-read the notes, so no player state was emitted.
        ASSERT_EQ(emitted.size(), emits + 1) << id;
        EXPECT_EQ(emitted.back(), R"(db:invalidated {"domains":["song-notes"]})");
    }
    EXPECT_TRUE(analytics().empty());
}

TEST_F(LoadSong, UnreadableNotesFailWithTheReadersErrorAndLeaveThePlayer) {
    store_song(*state_->db, ready_song("bad"), std::nullopt);
    // Written directly as SQL to get a row whose text lacks the pedals. The closing brace of
    // {"notes":[]} is character 12, the column in the error.
    state_->db->lock()->execute("INSERT INTO song_notes (song_id, notes) VALUES ('bad', '{\"notes\":[]}')");
    const auto before = player().state();
    EXPECT_EQ(failure_of([&] { load_song_into_player(app_, "bad"); }), "missing field `pedals` at line 1 column 12");
    EXPECT_EQ(player().state(), before);
    // The error ends the load before anything is emitted, so unlike a song without notes this one
    // sends no request to re-read.
    EXPECT_TRUE(app_.emitted().empty());
    EXPECT_TRUE(analytics().empty());
}

std::shared_ptr<HandModel> hand_model(const std::filesystem::path& path) {
    return std::make_shared<HandModel>(HandModel::load(path));
}

// Notes that carry no fingers get them (and are saved) before they are played; a hand model
// that fails ends the load with its error before the player is touched.
TEST_F(LoadSong, FingerlessNotesAreFingeredFirstAndAFailingHandModelStopsTheLoad) {
    SongNotes fingerless = two_chords_a_hand();
    // Finger 0 marks a note without a finger; fingers run from 1 to 5.
    for (auto& note : fingerless.notes) note.finger = 0;
    store_song(*state_->db, ready_song("a"), fingerless);

    const auto no_logits = dir_ / "no-logits.onnx";
    // Generates the failing model with a script, so the test needs Python at this path and stops
    // here if the script fails.
    ASSERT_EQ(testing::run_program({"/usr/bin/python3",
                                    (testing::source_dir() / "app/notes/tests/make_hand_models.py").string(),
                                    "no-logits", no_logits.string()}),
              0);
    state_->editor->hand_model = hand_model(no_logits);
    const auto before = player().state();
    EXPECT_EQ(failure_of([&] { load_song_into_player(app_, "a"); }), "hand model: no logits");
    EXPECT_EQ(player().state(), before);
    EXPECT_TRUE(app_.emitted().empty());

    // Swapping in a working model is enough for the same stored song to load.
    state_->editor->hand_model = hand_model(testing::resources_dir() / "models" / "hands.onnx");
    ASSERT_TRUE(load_song_into_player(app_, "a"));
    // Read back from the database to show that the fingers were saved, not just handed to the
    // player.
    const SongNotes stored = parse_song_notes(*read_song_notes(*state_->db, "a"));
    for (const auto& note : stored.notes) {
        EXPECT_GE(note.finger, 1);
        EXPECT_LE(note.finger, 5);
    }
    // The player plays the fingered notes.
    shared([](PlayerShared& s) { EXPECT_NE(s.left_chords[0].notes[0].finger, 0); });
}

}  // namespace
}  // namespace vorneth
