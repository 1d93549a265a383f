/*
 * Turns a call from the page into a run of the matching table entry and its outcome into an
 * answer. The dispatcher looks the name up, wraps the arguments in a CommandCall and runs the body
 * at once or through the pool; the body takes its parameters from that CommandCall. A parameter
 * that is missing or of the wrong type throws a Rejection, which the dispatcher catches and passes
 * to the resolver as the error text. Two helpers for shortening and escaping text stand apart from
 * this path.
 */
#include "app/commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/thread.h"
#include "base/unicode.h"

namespace vorneth::commands {
namespace {

// How a value that does not fit is named, as JSON readers name it.
std::string unexpected(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case nlohmann::json::value_t::string:
            // dump() adds the quotes and escapes, so the text abc is named as string "abc".
            return fmt::format("string {}", value.dump());
        case nlohmann::json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

// The number 5 where text is wanted gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

}  // namespace

// `app` is kept by reference and must outlive the call; `window` may be null, which matters only
// once window() is asked for.
CommandCall::CommandCall(std::string command, nlohmann::json args, platform::AppHandle& app,
                         std::shared_ptr<platform::Window> window)
    : command_(std::move(command)), args_(std::move(args)), app_(app), window_(std::move(window)) {}

// The reference points into args_, so it is good only as long as this CommandCall. invalid() never
// returns, which is why the lookups below can go on without an else.
const nlohmann::json& CommandCall::value(std::string_view key) const {
    if (!args_.is_object()) {
        invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 command_, key));
    }
    auto it = args_.find(key);
    if (it == args_.end()) invalid(key, fmt::format("command {} missing required key {}", command_, key));
    return *it;
}

void CommandCall::invalid(std::string_view key, const std::string& text) const {
    throw Rejection(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, text));
}

std::string CommandCall::state_not_managed(std::string_view key) const {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        command_);
}

std::string CommandCall::text(std::string_view key) const {
    const auto& v = value(key);
    if (!v.is_string()) invalid(key, invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::optional<std::string> CommandCall::optional_text(std::string_view key) const {
    // A missing key and an explicit null both mean "not given". Arguments that are not an object
    // fall through to text(), which rejects them.
    if (args_.is_object() && (!args_.contains(key) || args_.at(key).is_null())) return std::nullopt;
    return text(key);
}

bool CommandCall::boolean(std::string_view key) const {
    const auto& v = value(key);
    if (!v.is_boolean()) invalid(key, invalid_type(v, "a boolean"));
    return v.get<bool>();
}

double CommandCall::number(std::string_view key) const {
    const auto& v = value(key);
    // Integers pass as well: 3 is answered as 3.0.
    if (!v.is_number()) invalid(key, invalid_type(v, "f64"));
    return v.get<double>();
}

std::uint8_t CommandCall::small_integer(std::string_view key) const {
    const auto& v = value(key);
    if (v.is_number_unsigned() || v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // An unsigned value above the int64 range would turn negative in the conversion, so
        // anything too large is set to 256, just past the limit. The message prints the original:
        // 300 is reported as `300`, not 256.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > 255) n = 256;
        if (n < 0 || n > 255) invalid(key, fmt::format("invalid value: integer `{}`, expected u8", v.dump()));
        return static_cast<std::uint8_t>(n);
    }
    // Floats end here even when whole: 3.0 is rejected as a floating point value.
    invalid(key, invalid_type(v, "u8"));
}

std::size_t CommandCall::variant(std::string_view key, std::initializer_list<std::string_view> names) const {
    const auto& v = value(key);
    std::string expected;
    for (auto name : names) {
        // The last name is joined with " or ", the others with commas: `a`, `b` or `c`. The names
        // must differ, since the last one is recognised by its text.
        if (!expected.empty()) expected += name == *std::prev(names.end()) ? " or " : ", ";
        expected += fmt::format("`{}`", name);
    }
    if (!v.is_string()) invalid(key, invalid_type(v, "one of " + expected));
    auto text = v.get<std::string>();
    std::size_t index = 0;
    for (auto name : names) {
        if (name == text) return index;
        ++index;
    }
    invalid(key, fmt::format("unknown variant `{}`, expected {}", text, expected));
}

platform::Window& CommandCall::window() const {
    if (!window_) throw Rejection("the call has no window");
    return *window_;
}

Dispatcher::Dispatcher(CommandTable table, BlockingPool pool) : table_(std::move(table)), pool_(std::move(pool)) {}

bool Dispatcher::dispatch_command(platform::InvokeCall call) const {
    auto found = table_.find(call.command);
    if (found == table_.end()) return false;
    // Refers into table_, and a pooled task keeps using it after this function returns, so the
    // Dispatcher must outlive its tasks.
    const Command& command = found->second;
    auto run = [&command, call = std::move(call)]() mutable {
        try {
            CommandCall parameters(call.command, std::move(call.args), *call.app, call.window);
            // text_body wins when set; its text goes to the page as it is, without building and
            // dumping a JSON value.
            if (command.text_body) {
                call.resolver->resolve(command.text_body(parameters));
                return;
            }
            // With the replace handler, invalid UTF-8 in an answer becomes a replacement
            // character; the default handler would throw and turn the answer into a rejection.
            call.resolver->resolve(
                command.body(parameters).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        } catch (const FatalError&) {
            // Not a rejection: it ends the thread through the fatal-error hook.
            throw;
        } catch (const std::exception& error) {
            call.resolver->reject(error_text(error));
        }
    };
    if (command.runs == Runs::inline_call) {
        run();
    } else {
        pool_(std::move(run));
    }
    // Means only that the name is known: a task may not have run yet, and a rejected call also
    // gives true.
    return true;
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
        // Steps at least one byte, so the loop advances even if no length is found. With "éa" and
        // a count of 1, `end` becomes 2 and "é" stays whole.
        end += std::max<std::size_t>(1, utf8_char_length(text.substr(end)));
    }
    return std::string(text.substr(0, end));
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{{{:x}}}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace vorneth::commands
