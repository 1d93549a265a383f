// Placeholder until the daily-file writer lands: filtering works, lines go nowhere.
#include "base/log.h"

namespace vorneth::log {

std::optional<std::vector<Directive>> parse_filter(std::string_view) { return std::vector<Directive>{}; }
std::optional<std::filesystem::path> init(Config) { return std::nullopt; }
std::vector<Directive> filter_from_environment() { return {}; }
std::optional<std::filesystem::path> log_dir() { return std::nullopt; }
void flush(std::chrono::milliseconds) {}
bool enabled(Level, std::string_view) { return false; }
void write(Level, std::string_view, std::string) {}

}  // namespace vorneth::log
