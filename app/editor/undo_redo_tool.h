#pragma once
// The remote tools "undo_edit" and "redo_edit": one body for both.
#include <nlohmann/json.hpp>

#include "app/editor/editor.h"
#include "app/tools/tool_error.h"
#include "base/json_reader.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// Reads {"id": text} (or ["id"]) from the call's arguments, takes one step back or forth in the
// song's history, announces "song-notes" and answers {"canRedo":...,"canUndo":...}. Throws
// ToolError: invalid_argument with the reader's message (no position: the arguments are a
// value), refused with the editor's error.
nlohmann::ordered_json undo_redo_tool(platform::AppHandle& app, const json::Value& arguments, HistoryStep step);

}  // namespace vorneth
