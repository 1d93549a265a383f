#pragma once
// The program's start: logging, the fatal-error hook, the shell with its plugins, setup hook and
// command dispatcher, the application context, and then the event loop for the rest of the
// process.
#include <filesystem>
#include <optional>

#include "app/commands/dispatcher.h"
#include "app/runtime/version.h"
#include "platform/shell/builder.h"

namespace vorneth {

// The page's content security policy, sent with every page response.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset:; "
    "font-src 'self'; connect-src 'self'; media-src 'self' asset:";

// What the program is and what its page may load; only builds values.
platform::AppContext generate_context();

// Every command the page can call.
commands::CommandTable command_table();

// The start line's text.
std::string start_line(const std::optional<std::filesystem::path>& log_folder);

[[noreturn]] void run();

}  // namespace vorneth
