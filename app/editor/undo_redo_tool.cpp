/*
 * Turns one tool call into a single step through a song's edit history. The song id is parsed
 * first, then the editor takes the step, and the song's notes are announced as changed only once
 * that step has succeeded.
 */
#include "app/editor/undo_redo_tool.h"

#include "app/library/invalidate.h"
#include "app/state.h"

namespace vorneth {

nlohmann::ordered_json undo_redo_tool(platform::AppHandle& app, const json::Value& arguments, HistoryStep step) {
    std::string id;
    try {
        id = json::read_record(arguments, "Id", 1, [](json::RecordReader& r) { return r.required<std::string>("id"); });
    } catch (const json::ParseError& error) {
        throw ToolError(ToolErrorKind::invalid_argument, error.message());
    }
    EditState state;
    // A separate try keeps an editor refusal from being reported as a malformed argument.
    try {
        state = undo_redo_edit(*app_state(app)->editor, id, step);
    } catch (const std::exception& error) {
        throw ToolError(ToolErrorKind::refused, error_text(error));
    }
    emit_invalidated(app, {InvalidationDomain::song_notes});
    nlohmann::ordered_json answer;
    answer["canRedo"] = state.can_redo;
    answer["canUndo"] = state.can_undo;
    return answer;
}

}  // namespace vorneth
