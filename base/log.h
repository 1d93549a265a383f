#pragma once
// The logging facility: leveled lines with a target (a module path such as
// "vorneth_app_lib::logging"), filtered by prefix-matched directives and written to daily files
// by one writer thread. Callers only enqueue; a full queue drops the line.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorneth::log {

enum class Level { error = 1, warn, info, debug, trace };

struct Directive {
    std::string target;          // empty: applies to every target
    std::optional<Level> level;  // nullopt: "off"
};

// Parses "info,vorneth=debug"-style text; nullopt when any non-empty piece fails to parse.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);
// The default filter text.
inline constexpr std::string_view kDefaultFilter = "info,vorneth=debug,vorneth_transcribe=debug";
// The environment variable that replaces the default filter.
inline constexpr const char* kFilterVariable = "VORNETH_LOG";

struct Config {
    std::vector<Directive> filter;
    std::optional<std::filesystem::path> folder;  // nullopt: lines go nowhere
    std::size_t queue_lines = 128000;
    std::size_t max_files = 7;
    // The time of each line, which also picks its daily file.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// Installs the process-wide logger once; later calls are ignored. Returns the folder of the
// daily files when the writer was created. A writer thread that cannot start is a fatal error.
std::optional<std::filesystem::path> init(Config config);
// VORNETH_LOG's directives when it is set, valid UTF-8 and every non-empty piece parses (set but
// empty: no directives, nothing logged); the default filter otherwise.
std::vector<Directive> filter_from_environment();
// The folder of the daily log files, when the writer exists.
std::optional<std::filesystem::path> log_dir();
// Waits up to `timeout` for the queued lines to reach the file; false on time-out.
bool flush(std::chrono::milliseconds timeout);

// "vorneth 0.1.5 starting (release); logs in <folder>", with "no log file" in place of the folder
// when there is none.
std::string start_line(const std::optional<std::filesystem::path>& folder);
// Logs the start line for the process-wide logger's folder.
void write_start_line();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);

template <typename... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

#define VORNETH_LOG_LEVEL_FN(name)                                                           \
    template <typename... Args>                                                              \
    void name(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { \
        at(Level::name, target, format, std::forward<Args>(args)...);                        \
    }
VORNETH_LOG_LEVEL_FN(error)
VORNETH_LOG_LEVEL_FN(warn)
VORNETH_LOG_LEVEL_FN(info)
VORNETH_LOG_LEVEL_FN(debug)
VORNETH_LOG_LEVEL_FN(trace)
#undef VORNETH_LOG_LEVEL_FN

}  // namespace vorneth::log
