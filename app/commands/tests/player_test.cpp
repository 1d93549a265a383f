/*
 * Drives the player commands through a command table, as the page would, and checks answers, error
 * texts, the resulting player state and the emitted events. The fixture wires one stored song, a
 * player and an editor into a shared application state, and the player's callback sends each state
 * it reports to the headless app. Commands find that state through the app, so a test calls
 * manage() first unless it checks the failure without it. Answers come back through the caller,
 * while some checks read the player or the app's event list directly.
 */
#include "app/commands/player.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/database/schema.h"
#include "app/player/player_state.h"
#include "app/state.h"
#include "app/tests/support/command_caller.h"
#include "app/tests/support/stored_song.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

using testing::fingered_note;

// Compared as text, so the order of the keys and the form of the numbers count, 0.0 rather than 0.
// The three literals join with nothing between them, which is why the commas stand inside the
// quotes.
constexpr const char* kFreshState =
    R"({"songId":null,"positionMs":0.0,"durationMs":0.0,"playing":false,"speed":1.0,"source":"piano",)"
    R"("waitLeft":true,"waitRight":true,"leftIndex":0,"rightIndex":0,"waitingLeft":null,"waitingRight":null,)"
    R"("pressed":[],"struck":[]})";

// The commands over a real library file and a player without an output stream; blocking work
// runs at once on the test's thread.
class PlayerCommands : public ::testing::Test {
protected:
    // Leaves the state unmanaged on purpose. The database and the player are made before the
    // editor, because the editor is handed the same two pointers and would otherwise get null
    // ones.
    void SetUp() override {
        state_->db = open_library_database(dir_ / "vorneth.sqlite");
        // The callback runs with the fixture's own app_, so whatever the player reports lands in
        // the list that last_emitted() searches.
        state_->player = std::make_shared<Player>([this](PlayerState s) { emit_player_state(app_, s); },
                                                  std::make_shared<SoundfontCell>());
        state_->editor = std::make_shared<Editor>();
        state_->editor->db = state_->db;
        state_->editor->player = state_->player;
        SongNotes notes;
        // One note has the left-hand flag and two do not. The first number is the start and the
        // second the length: the last note ends at 3000 + 1000 = 4000, the durationMs expected
        // after loading. The first note of each hand starts at 2000, so a single seek can move
        // both indexes.
        notes.notes = {fingered_note(2000, 500, 48, true), fingered_note(2000, 500, 60, false),
                       fingered_note(3000, 1000, 62, false)};
        testing::store_song(*state_->db, testing::ready_song("s"), notes);
    }

    // Kept out of SetUp so that one test can call the commands with no state registered.
    void manage() { app_.manage(state_); }

    // The page's form of the player state after the last call.
    nlohmann::json page_state() { return caller_.call("player_state").json(); }

    // Gives the payload of the newest event with this name, or an empty text when none was
    // emitted. Other events may have come later, so it searches from the back instead of taking
    // the last entry.
    std::string last_emitted(std::string_view event) const {
        const auto all = app_.emitted();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->event == event) return it->payload_json;
        }
        return "";
    }

    // Declared first and so destroyed last, after state_, which holds the database opened inside
    // this folder.
    testing::TempDir dir_;
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    platform::HeadlessAppHandle app_;
    // Has to follow app_, which it is constructed with. The lambda called on the spot builds a
    // table holding nothing but the player commands.
    testing::CommandCaller caller_{[] {
                                       commands::CommandTable table;
                                       add_player_commands(table);
                                       return table;
                                   }(),
                                   [](std::function<void()> work) { work(); }, app_};
};

TEST_F(PlayerCommands, AFreshPlayersStateIsTheDocumentedText) {
    manage();
    const auto answer = caller_.call("player_state");
    EXPECT_TRUE(answer.ok);
    // Parsed JSON would compare equal with the keys reordered or with 0 in place of 0.0, so the
    // raw text is checked.
    EXPECT_EQ(answer.text, kFreshState);
}

// Each call in turn, with the state the page sees afterwards (only the keys that matter).
TEST_F(PlayerCommands, EachCommandActsOnThePlayerAndAnswersNull) {
    manage();
    struct Step {
        const char* command;
        nlohmann::json args;
        nlohmann::json expected;  // keys of the page's state after the call
    };
    // The steps run on one player and build on each other, so their order matters. Speed is held
    // to 0.1 to 2.0 and a seek to 0 to 4000: 5 becomes 2.0 and -5.5 becomes 0.0. At 2500 both
    // notes that start at 2000 are passed, giving 1 and 1; at the end the right hand reaches 2.
    // Pressing 60 twice lists it once, and releasing 61, which is not down, changes nothing.
    // Unloading drops the song and the pressed keys but keeps speed, source and wait choices.
    const std::vector<Step> steps = {
        {"player_load", {{"id", "s"}}, {{"songId", "s"}, {"durationMs", 4000.0}, {"positionMs", 0.0}}},
        {"player_set_speed", {{"speed", 5}}, {{"speed", 2.0}}},
        {"player_set_speed", {{"speed", 0}}, {{"speed", 0.1}}},
        {"player_set_speed", {{"speed", 0.75}}, {{"speed", 0.75}}},
        {"player_seek", {{"ms", 2500}}, {{"positionMs", 2500.0}, {"leftIndex", 1}, {"rightIndex", 1}}},
        {"player_seek", {{"ms", 1e9}}, {{"positionMs", 4000.0}, {"rightIndex", 2}}},
        {"player_seek", {{"ms", -5.5}}, {{"positionMs", 0.0}, {"leftIndex", 0}}},
        {"player_set_source", {{"source", "recording"}}, {{"source", "recording"}}},
        {"player_set_wait", {{"hand", "right"}, {"on", false}}, {{"waitLeft", true}, {"waitRight", false}}},
        {"player_press", {{"note", 60}}, {{"pressed", {60}}}},
        {"player_press", {{"note", 60}, {"extra", "ignored"}}, {{"pressed", {60}}}},
        {"player_press", {{"note", 255}}, {{"pressed", {60, 255}}}},
        {"player_release", {{"note", 60}}, {{"pressed", {255}}}},
        {"player_release", {{"note", 61}}, {{"pressed", {255}}}},
        {"player_toggle", {}, {{"playing", true}}},
        {"player_toggle", {}, {{"playing", false}}},
        {"player_toggle", {}, {{"playing", true}}},
        {"player_pause", {}, {{"playing", false}}},
        {"player_seek", {{"ms", 3100}}, {{"positionMs", 3100.0}}},
        {"player_restart", {}, {{"positionMs", 0.0}, {"playing", false}}},
        {"player_unload",
         {},
         {{"songId", nullptr},
          {"durationMs", 0.0},
          {"pressed", nlohmann::json::array()},
          {"speed", 0.75},
          {"source", "recording"},
          {"waitRight", false}}},
    };
    for (const auto& step : steps) {
        const auto answer = caller_.call(step.command, step.args);
        EXPECT_TRUE(answer.ok) << step.command << " " << answer.text;
        // The commands in this table return no data of their own; the page learns the outcome from
        // the state.
        EXPECT_EQ(answer.text, "null") << step.command;
        const auto state = page_state();
        // Keys left out of a step are not compared, so a side effect on them goes unnoticed here.
        for (const auto& [key, value] : step.expected.items()) {
            EXPECT_EQ(state[key], value) << step.command << " " << step.args << ": " << key;
        }
        // Every change reaches the page as "player:state" too, in the same form.
        EXPECT_EQ(last_emitted("player:state"), caller_.call("player_state").text) << step.command;
    }
}

TEST_F(PlayerCommands, PreviewSoundsWithoutChangingTheState) {
    manage();
    // The version is read under the player's own mutex, which is released on return and so is not
    // held while the command runs.
    const auto version = [&] {
        std::lock_guard lock(state_->player->shared()->mutex);
        return state_->player->shared()->data.version;
    };
    const auto before = version();
    // Counting events as well as versions catches a preview that announces an unchanged state.
    const auto emits = app_.emitted().size();
    EXPECT_EQ(caller_.call("player_preview", {{"note", 60}}).text, "null");
    EXPECT_EQ(version(), before);
    EXPECT_EQ(app_.emitted().size(), emits);
}

// The error texts are matched whole, so a change of wording in the argument checks shows up here.
TEST_F(PlayerCommands, BadArgumentsAreRefusedBeforeThePlayerIsTouched) {
    manage();
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    };
    // Where two arguments are wrong, as with "both" and "yes", the error names hand, so it is
    // checked before on. A whole number outside 0 to 255, such as 300 or -1, is an invalid value,
    // while 60.0 is an invalid type even though it has no fraction.
    const std::vector<Case> cases = {
        {"player_load", nlohmann::json::object(),
         "invalid args `id` for command `player_load`: command player_load missing required key id"},
        {"player_load",
         {{"id", 7}},
         "invalid args `id` for command `player_load`: invalid type: integer `7`, "
         "expected a string"},
        {"player_seek", nlohmann::json::object(),
         "invalid args `ms` for command `player_seek`: command player_seek missing required key ms"},
        {"player_seek",
         {{"ms", "10"}},
         "invalid args `ms` for command `player_seek`: invalid type: string \"10\", "
         "expected f64"},
        {"player_set_speed",
         {{"speed", nullptr}},
         "invalid args `speed` for command `player_set_speed`: invalid "
         "type: null, expected f64"},
        {"player_set_source",
         {{"source", "radio"}},
         "invalid args `source` for command `player_set_source`: "
         "unknown variant `radio`, expected `piano` or `recording`"},
        {"player_set_wait",
         {{"hand", "both"}, {"on", "yes"}},
         "invalid args `hand` for command `player_set_wait`: "
         "unknown variant `both`, expected `left` or `right`"},
        {"player_set_wait",
         {{"hand", "left"}},
         "invalid args `on` for command `player_set_wait`: command "
         "player_set_wait missing required key on"},
        {"player_set_wait",
         {{"hand", "left"}, {"on", 1}},
         "invalid args `on` for command `player_set_wait`: invalid "
         "type: integer `1`, expected a boolean"},
        {"player_press",
         {{"note", 300}},
         "invalid args `note` for command `player_press`: invalid value: integer "
         "`300`, expected u8"},
        {"player_press",
         {{"note", 60.0}},
         "invalid args `note` for command `player_press`: invalid type: floating "
         "point `60.0`, expected u8"},
        {"player_release",
         {{"note", 60.5}},
         "invalid args `note` for command `player_release`: invalid type: "
         "floating point `60.5`, expected u8"},
        {"player_preview",
         {{"note", -1}},
         "invalid args `note` for command `player_preview`: invalid value: "
         "integer `-1`, expected u8"},
        {"player_press",
         {{"note", "60"}},
         "invalid args `note` for command `player_press`: invalid type: string "
         "\"60\", expected u8"},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, so a refused call that still altered the player is pinned to
        // its own command.
        const auto before = state_->player->state();
        const auto answer = caller_.call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
        EXPECT_EQ(answer.error(), c.error) << c.command << " " << c.args;
        EXPECT_EQ(state_->player->state(), before) << c.command;
    }
}

// Does not call manage(), which is the one thing that makes these calls fail.
TEST_F(PlayerCommands, EveryCommandNeedsTheApplicationState) {
    for (const char* command : {"player_load", "player_unload", "player_state", "player_toggle", "player_pause",
                                "player_restart", "player_seek", "player_set_speed", "player_set_source",
                                "player_set_wait", "player_press", "player_release", "player_preview"}) {
        // One object carries a well-formed value for every argument the commands read. Extra keys
        // are ignored, so it fits all of them and the missing state remains the only cause of the
        // error.
        const auto answer = caller_.call(
            command,
            {{"id", "s"}, {"ms", 1}, {"speed", 1}, {"source", "piano"}, {"hand", "left"}, {"on", true}, {"note", 60}});
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.error(), fmt::format("state not managed for field `state` on command `{}`. You must call "
                                              "`.manage()` before using this command",
                                              command));
    }
}

// Calls the function directly, with no command or player. The two flags are midi and then mic, and
// wait_right shows the default that was left alone.
TEST_F(PlayerCommands, PlayStartedCarriesTheChoicesAndTheInputs) {
    PlayerState state;
    state.speed = 0.5;
    state.source = PlaybackSource::recording;
    state.wait_left = false;
    EXPECT_EQ(play_started_properties(state, true, false), (nlohmann::json{{"speed", 0.5},
                                                                           {"wait_left", false},
                                                                           {"wait_right", true},
                                                                           {"source", "recording"},
                                                                           {"midi", true},
                                                                           {"mic", false}}));
    state.speed = std::numeric_limits<double>::infinity();
    // JSON has no infinity. The value itself must be null: a stored infinite number would print as
    // null yet not compare equal to nullptr.
    EXPECT_EQ(play_started_properties(state, false, true)["speed"], nullptr);
}

}  // namespace
}  // namespace vorneth
