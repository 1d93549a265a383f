#pragma once
// What the tool groups share: reading a call's arguments into a record, where every refusal
// is a ToolError of the bad-arguments kind with the reader's message (no position: the caller
// sent a value, not a text).
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/tools/tool_error.h"
#include "base/json_reader.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

template <typename Record>
Record read_tool_arguments(const json::Value& arguments) {
    try {
        return json::read<Record>(arguments);
    } catch (const json::ParseError& refusal) {
        throw ToolError::bad_arguments(refusal.message());
    }
}

// A group of tools answers when it knows the name and returns nothing when it does not.
// `arguments` is never null: the dispatcher reads null as an empty object.
using ToolGroup = std::optional<nlohmann::json> (*)(platform::AppHandle& app, std::string_view name,
                                                    const json::Value& arguments);

std::optional<nlohmann::json> call_library_tool(platform::AppHandle& app, std::string_view name,
                                                const json::Value& arguments);
std::optional<nlohmann::json> call_notes_tool(platform::AppHandle& app, std::string_view name,
                                              const json::Value& arguments);
// The library tools whose answer is written as JSON text straight from the database (the song
// list); nothing for every other name.
std::optional<std::string> library_tool_text(platform::AppHandle& app, std::string_view name,
                                             const json::Value& arguments);
std::optional<nlohmann::json> call_player_tool(platform::AppHandle& app, std::string_view name,
                                               const json::Value& arguments);

}  // namespace vorneth
