#pragma once
// Runs one of the 18 remote tools by name: reads its arguments strictly into the tool's record,
// checks them, and calls the library, import, editor and player services. Blocks on the database,
// files, the editor and the player: call it from a blocking-pool job, never from an async task.
// Keeps no state between calls; any number may run at once.
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/tools/tool_error.h"
#include "base/json_reader.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// The tool's answer. `arguments` may be any JSON value; null reads as an empty object. Throws
// ToolError: kind 0 for a name no tool has (case matters), 1 for refused arguments, 2 for a
// failure of the tool or of a service it called.
nlohmann::json dispatch_tool_call(platform::AppHandle& app, std::string_view name, const json::Value& arguments);

// The same with the arguments as JSON text (an HTTP body, or "null" without one). Text that is
// not one JSON value is refused as bad arguments.
nlohmann::json dispatch_tool_call(platform::AppHandle& app, std::string_view name, std::string_view arguments_json);

// True for the tools that read one song by its id and touch no file, device or long computation:
// an async worker may run them itself, where the hand-off to the blocking pool and back would
// cost more than the read.
bool is_quick_tool(std::string_view name);

// The answer as JSON text, byte for byte the `dump()` of `dispatch_tool_call`'s value, with the
// same errors. The song list is written straight from its rows: thousands of songs would
// otherwise be built as a tree only to be dumped.
std::string dispatch_tool_call_text(platform::AppHandle& app, std::string_view name, const json::Value& arguments);
std::string dispatch_tool_call_text(platform::AppHandle& app, std::string_view name, std::string_view arguments_json);

}  // namespace vorneth
