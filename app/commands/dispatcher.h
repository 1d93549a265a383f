#pragma once
// Command dispatch: the page calls a command by name with one JSON object of arguments. One table
// maps each name to its body; inline commands run within the dispatch call on the main thread,
// task commands run on the blocking pool. Every call is answered exactly once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"
#include "platform/shell/builder.h"

namespace vorneth::commands {

// A failure whose text is the rejection itself.
class Rejection : public Error {
public:
    using Error::Error;
};

// The parameters of one call, taken one by one in the command's order; the first that fails
// throws the Rejection the page receives.
class CommandCall {
public:
    CommandCall(std::string command, nlohmann::json args, platform::AppHandle& app,
                std::shared_ptr<platform::Window> window);

    const std::string& command() const { return command_; }
    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    double number(std::string_view key) const;
    std::uint8_t small_integer(std::string_view key) const;
    // One of `names`, answered as its index ("left"/"right" -> 0/1).
    std::size_t variant(std::string_view key, std::initializer_list<std::string_view> names) const;

    // A record read strictly from the value under `key` (its json::FromJson reader), rejected
    // with the reader's message; the page sent a value, not text, so the message has no position.
    template <typename T>
    T record(std::string_view key) const {
        const std::string text = value(key).dump();
        try {
            return json::parse_as<T>(text);
        } catch (const json::ParseError& error) {
            invalid(key, error.message());
        }
    }

    // Managed state by type; `key` names it in the rejection ("state", "hub").
    template <typename T>
    std::shared_ptr<T> state(std::string_view key) const {
        try {
            return app_.state<T>();
        } catch (const Error&) {
            throw Rejection(state_not_managed(key));
        }
    }

    platform::AppHandle& app() const { return app_; }
    platform::Window& window() const;

private:
    const nlohmann::json& value(std::string_view key) const;
    [[noreturn]] void invalid(std::string_view key, const std::string& text) const;
    std::string state_not_managed(std::string_view key) const;

    std::string command_;
    nlohmann::json args_;
    platform::AppHandle& app_;
    std::shared_ptr<platform::Window> window_;
};

enum class Runs { inline_call, task };

struct Command {
    Runs runs = Runs::inline_call;
    // The answer as JSON (null for commands without one). Throws to reject. Ordered, so records
    // keep their fields' order on the way to the page.
    std::function<nlohmann::ordered_json(CommandCall&)> body;
    // In place of `body`, for long answers: the answer already written as JSON text.
    std::function<std::string(CommandCall&)> text_body;
};

using CommandTable = std::map<std::string, Command, std::less<>>;
// Runs blocking work off the main thread.
using BlockingPool = std::function<void(std::function<void()>)>;

class Dispatcher {
public:
    Dispatcher(CommandTable table, BlockingPool pool);
    // False when the name is no command (the shell then answers "Command X not found").
    bool dispatch_command(platform::InvokeCall call) const;

private:
    CommandTable table_;
    BlockingPool pool_;
};

// The first `count` characters (Unicode scalar values, never cut apart) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

// Control characters of page text made visible, so one report stays one log line.
std::string escape_control_characters(std::string_view text);

}  // namespace vorneth::commands
