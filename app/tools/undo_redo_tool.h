#pragma once
// The remote tools "undo_edit" and "redo_edit": one body for both.
#include <nlohmann/json.hpp>

#include "app/editor/editor.h"
#include "base/json_reader.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// Reads {"id": text} (or ["id"]) from the call's arguments, takes one step back or forth in the
// song's history, announces "song-notes" and answers {"canRedo":...,"canUndo":...}. Throws
// ToolError: bad arguments with the reader's message (no position: the arguments are a value),
// failed with the editor's error; nothing is announced then.
nlohmann::json undo_redo_tool(platform::AppHandle& app, const json::Value& arguments, HistoryStep step);

}  // namespace vorneth
