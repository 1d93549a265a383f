/*
 * Offers each call to the library, notes and player groups in turn and takes the first answer.
 * Failures leave as ToolError: text that does not parse becomes bad arguments, and other
 * exceptions from a tool become its failure. The text forms share this path, except where a tool
 * writes its own text.
 */
#include "app/tools/dispatch.h"

#include "app/tools/tool_call.h"

namespace vorneth {

namespace {

// Null reads as an empty object.
const json::Value& or_empty(const json::Value& arguments) {
    // Static, because the function returns a reference into this document that must stay valid
    // after the call.
    static const json::Document no_arguments = json::parse("{}");
    return arguments.is_null() ? no_arguments.root() : arguments;
}

json::Document parse_arguments(std::string_view arguments_json) {
    try {
        return json::parse(arguments_json);
    } catch (const json::ParseError& refusal) {
        throw ToolError::bad_arguments(refusal.what());
    }
}

// A tool's own refusals pass as they are; every other failure is the tool's failure.
template <typename Call>
auto as_tool_errors(Call call) {
    try {
        return call();
    } catch (const ToolError&) {
        throw;
    } catch (...) {
        throw ToolError::failed(error_text(std::current_exception()));
    }
}

}  // namespace

nlohmann::json dispatch_tool_call(platform::AppHandle& app, std::string_view name, const json::Value& arguments) {
    const json::Value& args = or_empty(arguments);
    auto answer = as_tool_errors([&]() -> std::optional<nlohmann::json> {
        for (ToolGroup group : {call_library_tool, call_notes_tool, call_player_tool}) {
            // An empty optional means the name is not in this group. A failing tool throws
            // instead, so no later group is tried after a failure.
            if (auto answer = group(app, name, args)) return answer;
        }
        return std::nullopt;
    });
    if (!answer) throw ToolError::unknown_tool(std::string(name));
    return std::move(*answer);
}

nlohmann::json dispatch_tool_call(platform::AppHandle& app, std::string_view name, std::string_view arguments_json) {
    // Stays alive until the tool returns, as the arguments are read out of this document.
    const json::Document document = parse_arguments(arguments_json);
    return dispatch_tool_call(app, name, document.root());
}

bool is_quick_tool(std::string_view name) { return name == "get_song"; }

std::string dispatch_tool_call_text(platform::AppHandle& app, std::string_view name, const json::Value& arguments) {
    const json::Value& args = or_empty(arguments);
    // An empty result is no error: the tool has no text writer of its own, so its JSON value is
    // dumped instead.
    if (auto text = as_tool_errors([&] { return library_tool_text(app, name, args); })) return std::move(*text);
    return dispatch_tool_call(app, name, args).dump();
}

std::string dispatch_tool_call_text(platform::AppHandle& app, std::string_view name, std::string_view arguments_json) {
    const json::Document document = parse_arguments(arguments_json);
    return dispatch_tool_call_text(app, name, document.root());
}

}  // namespace vorneth
