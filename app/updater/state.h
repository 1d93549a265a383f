#pragma once
// The updater's process-wide status and the version marker that tells a first launch and a
// change of version apart.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace vorneth {

struct UpdaterStatus {
    // The running version, when this run is the first after another version ran.
    std::optional<std::string> updated_to;
};

// The status under its lock; hold the guard only for a copy or a store.
struct LockedUpdaterStatus {
    std::unique_lock<std::mutex> guard;
    UpdaterStatus& status;
};
LockedUpdaterStatus lock_updater_state();

// Reads and rewrites "last_seen_version" in `data_dir`; true when it could not be read.
bool record_running_version(const std::filesystem::path& data_dir, std::string_view running_version);

}  // namespace vorneth
