#include "app/tools/dispatch.h"

#include "app/tools/tool_call.h"

namespace vorneth {

nlohmann::json dispatch_tool_call(platform::AppHandle& app, std::string_view name, const json::Value& arguments) {
    static const json::Document no_arguments = json::parse("{}");
    const json::Value& args = arguments.is_null() ? no_arguments.root() : arguments;
    try {
        for (ToolGroup group : {call_library_tool, call_notes_tool, call_player_tool}) {
            if (auto answer = group(app, name, args)) return std::move(*answer);
        }
    } catch (const ToolError&) {
        throw;
    } catch (...) {
        throw ToolError::failed(error_text(std::current_exception()));
    }
    throw ToolError::unknown_tool(std::string(name));
}

nlohmann::json dispatch_tool_call(platform::AppHandle& app, std::string_view name, std::string_view arguments_json) {
    std::optional<json::Document> document;
    try {
        document.emplace(json::parse(arguments_json));
    } catch (const json::ParseError& refusal) {
        throw ToolError::bad_arguments(refusal.what());
    }
    return dispatch_tool_call(app, name, document->root());
}

}  // namespace vorneth
