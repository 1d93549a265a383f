// The undo and redo tools' body, called as the tool dispatcher calls it, on a real library file
// with the stand-in hand model of the build tree.
#include <gtest/gtest.h>

#include "app/database/schema.h"
#include "app/editor/edit_op.h"
#include "app/library/songs.h"
#include "app/notes/document.h"
#include "app/notes/hands.h"
#include "app/state.h"
#include "app/tools/tool_error.h"
#include "app/tools/undo_redo_tool.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

// Builds just the state the tool body needs: a library file in a temporary directory, an editor
// with its hand model, and one ready song of two notes. The tool reaches the editor through the
// state managed by app_. GoogleTest makes a new fixture for each test, so history and
// announcements start empty every time.
class UndoRedoToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_->db = open_library_database(dir_ / "vorneth.sqlite");
        state_->editor = std::make_shared<Editor>();
        // The editor and the tests use one database, so the tests can read back what the editor
        // saved.
        state_->editor->db = state_->db;
        state_->editor->hand_model =
            std::make_shared<HandModel>(HandModel::load(testing::resources_dir() / "models" / "hands.onnx"));
        app_.manage(state_);
        Song s;
        s.id = "s1";
        s.title = "s1";
        s.source_kind = "midi";
        s.source = "x.mid";
        s.status = SongStatus::ready;
        s.created_at = "2026-01-01T00:00:00Z";
        SongNotes notes;
        notes.notes = {Note{2000, 300, 60, false, 80, 0, false}, Note{2400, 300, 64, false, 80, 0, false}};
        auto connection = state_->db->lock();
        insert_song_row(*connection, s);
        connection->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", "s1", song_notes_json(notes));
    }

    std::string run(std::string_view arguments, HistoryStep step) {
        auto document = json::parse(arguments);
        return undo_redo_tool(app_, document.root(), step).dump();
    }

    // "kind: message" of the ToolError the call throws, without the kind's display prefix.
    std::string refusal(std::string_view arguments, HistoryStep step = HistoryStep::undo) {
        try {
            run(arguments, step);
            // Reached only when the call did not throw; the text matches no expected refusal, so
            // the comparison fails readably.
            return "(no failure)";
        } catch (const ToolError& e) {
            return std::to_string(e.kind_number()) + ": " + e.detail();
        }
    }

    std::size_t announcements() {
        std::size_t count = 0;
        // Each comparison adds 0 or 1. The count covers everything emitted since the fixture was
        // made, so the tests compare running totals.
        for (const auto& e : app_.emitted()) count += e.payload_json == R"({"domains":["song-notes"]})";
        return count;
    }

    testing::TempDir dir_;
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    platform::HeadlessAppHandle app_;
};

TEST_F(UndoRedoToolTest, StepsThroughTheHistoryAndAnnouncesEveryCall) {
    const auto stored = read_song_notes(*state_->db, "s1");
    // An empty history is no error: the call answers with both flags false and still announces.
    EXPECT_EQ(run(R"({"id":"s1"})", HistoryStep::undo), R"({"canRedo":false,"canUndo":false})");
    EXPECT_EQ(read_song_notes(*state_->db, "s1"), stored) << "nothing to undo saves nothing";
    EXPECT_EQ(announcements(), 1u);

    // This edit goes straight to the editor and adds no announcement; the total of 3 below comes
    // from the three tool calls.
    apply_edit(*state_->editor, "s1", EditOp{EditOp::Delete{{0}}});
    // The bare array is the second accepted form of the arguments.
    EXPECT_EQ(run(R"(["s1"])", HistoryStep::undo), R"({"canRedo":true,"canUndo":false})");
    // The undo restores the stored text exactly, not merely equal notes.
    EXPECT_EQ(read_song_notes(*state_->db, "s1"), stored);
    EXPECT_EQ(run(R"({"extra":[1],"id":"s1"})", HistoryStep::redo), R"({"canRedo":false,"canUndo":true})");
    // Redo deletes the first note again, leaving one of two.
    EXPECT_EQ(parse_song_notes(*read_song_notes(*state_->db, "s1")).notes.size(), 1u);
    EXPECT_EQ(announcements(), 3u);
}

TEST_F(UndoRedoToolTest, BadArgumentsAndMissingSongsAreRefused) {
    // Kind 1 cases stop at reading the arguments. The last case has an unknown field, which is
    // ignored, so it gets as far as the editor and fails with kind 2.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id":42})", "1: invalid type: integer `42`, expected a string"},
        {R"({})", "1: missing field `id`"},
        {R"({"id":"s1","id":"s1"})", "1: duplicate field `id`"},
        {R"("s1")", R"(1: invalid type: string "s1", expected struct Id)"},
        {R"([])", "1: invalid length 0, expected struct Id with 1 element"},
        {R"({"id":"x","extra":1})", "2: no notes for song x"},
    };
    for (const auto& [arguments, expected] : cases) EXPECT_EQ(refusal(arguments), expected) << arguments;
    EXPECT_EQ(refusal(R"({"id":"x"})", HistoryStep::redo), "2: no notes for song x");
    // A refusal throws before the announcement is sent.
    EXPECT_EQ(announcements(), 0u);
}

}  // namespace
}  // namespace vorneth
