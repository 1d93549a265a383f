#pragma once
// The catalogue of the 18 remote tools: name, description and argument schema of each, in the
// order both the HTTP tool list and the MCP server present them. Built from constants on every
// call; objects keep their members in key order (nlohmann::json), arrays their built order.
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace vorneth {

struct ToolDef {
    std::string_view name;
    std::string_view description;
    nlohmann::json input_schema;  // always {"type": "object", ...}, closed to other members
};

nlohmann::json schema_string(std::string_view description);
nlohmann::json schema_integer(std::string_view description);
nlohmann::json schema_number(std::string_view description);
nlohmann::json schema_boolean(std::string_view description);
// {"additionalProperties": false, "properties": {...}, "required": [...], "type": "object"};
// "properties" and "required" are written even when empty.
nlohmann::json schema_object(std::vector<std::pair<std::string_view, nlohmann::json>> properties,
                             std::vector<std::string_view> required);

// All 18 in catalogue order: library tools, the note tools, then the player tools.
std::vector<ToolDef> tool_definitions();
// get_notes, edit_notes, undo_edit, redo_edit.
std::vector<ToolDef> notes_tool_definitions();

// {"name", "description", "inputSchema"} of one tool, as the HTTP list shows it.
nlohmann::json tool_def_json(const ToolDef& def);

}  // namespace vorneth
