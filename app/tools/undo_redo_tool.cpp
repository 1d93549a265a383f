/*
 * Reads the song id, lets the shared editor take the history step and turns its result into JSON,
 * with editor failures rethrown as the tool's failed kind.
 */
#include "app/tools/undo_redo_tool.h"

#include "app/library/invalidate.h"
#include "app/library/tool_args.h"
#include "app/state.h"
#include "app/tools/tool_call.h"

namespace vorneth {

nlohmann::json undo_redo_tool(platform::AppHandle& app, const json::Value& arguments, HistoryStep step) {
    const auto id = read_tool_arguments<tool_args::Id>(arguments).id;
    EditState state;
    try {
        state = undo_redo_edit(*app_state(app)->editor, id, step);
    } catch (const std::exception& error) {
        throw ToolError::failed(error);
    }
    // Reached whenever the editor did not throw, even if there was nothing to step to.
    emit_invalidated(app, {InvalidationDomain::song_notes});
    // A plain object keeps its keys sorted: "canRedo", then "canUndo".
    return nlohmann::json{{"canRedo", state.can_redo}, {"canUndo", state.can_undo}};
}

}  // namespace vorneth
