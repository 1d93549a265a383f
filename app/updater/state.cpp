#include "app/updater/state.h"

#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"

namespace vorneth {

namespace {

constexpr std::string_view kLogTarget = "vorneth_app_lib::updater";

std::optional<std::string> read_marker(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad() || !is_valid_utf8(text.str())) return std::nullopt;
    return text.str();
}

}  // namespace

LockedUpdaterStatus lock_updater_state() {
    static std::mutex mutex;
    static UpdaterStatus status;
    return LockedUpdaterStatus{std::unique_lock(mutex), status};
}

bool record_running_version(const std::filesystem::path& data_dir, std::string_view running_version) {
    const auto path = data_dir / "last_seen_version";
    const auto marker = read_marker(path);
    if (marker) {
        const std::string_view old_version = trim_white_space(*marker);
        if (old_version != running_version) {
            log::info(kLogTarget, "updated {} -> {}", old_version, running_version);
            lock_updater_state().status.updated_to = std::string(running_version);
        }
    }
    try {
        write_file_atomically(path, running_version);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "last_seen_version: {}", error_text(e));
    }
    return !marker.has_value();
}

}  // namespace vorneth
