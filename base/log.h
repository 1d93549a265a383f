#pragma once
// The logging facility: leveled lines with a target (a module path such as
// "vorneth_app_lib::logging"), filtered by prefix-matched directives and written to daily files
// by one writer thread. Callers only enqueue; a full queue drops the line.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorneth::log {

enum class Level { error = 1, warn, info, debug, trace };

struct Directive {
    std::string target;  // empty: applies to every target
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
};

// Installs the process-wide logger once; later calls are ignored. Returns the folder of the
// daily files when the writer was created.
std::optional<std::filesystem::path> init(Config config);
// Reads VORNETH_LOG (falling back to the default) into a filter.
std::vector<Directive> filter_from_environment();
// The folder of the daily log files, when the writer exists.
std::optional<std::filesystem::path> log_dir();
// Waits up to `timeout` for the queue to reach the file.
void flush(std::chrono::milliseconds timeout);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);

template <typename... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

#define VORNETH_LOG_LEVEL_FN(name)                                                               \
    template <typename... Args>                                                                  \
    void name(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {     \
        at(Level::name, target, format, std::forward<Args>(args)...);                            \
    }
VORNETH_LOG_LEVEL_FN(error)
VORNETH_LOG_LEVEL_FN(warn)
VORNETH_LOG_LEVEL_FN(info)
VORNETH_LOG_LEVEL_FN(debug)
VORNETH_LOG_LEVEL_FN(trace)
#undef VORNETH_LOG_LEVEL_FN

}  // namespace vorneth::log
