#pragma once
// The updater's process-wide status, shown to the page as "updater:state", and the version marker
// that tells a first launch and a change of version apart.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/app_handle.h"

namespace vorneth {

struct UpdatePhase {
    enum class Kind { idle, checking, up_to_date, failed, downloading, ready };
    Kind kind = Kind::idle;
    std::string message;               // failed
    std::string version;               // downloading, ready
    bool can_install_silently = true;  // ready

    static UpdatePhase idle() { return {}; }
    static UpdatePhase checking() { return {Kind::checking, {}, {}, true}; }
    static UpdatePhase up_to_date() { return {Kind::up_to_date, {}, {}, true}; }
    static UpdatePhase failed(std::string message) { return {Kind::failed, std::move(message), {}, true}; }
    static UpdatePhase downloading(std::string version) { return {Kind::downloading, {}, std::move(version), true}; }
    static UpdatePhase ready(std::string version) { return {Kind::ready, {}, std::move(version), true}; }
    friend bool operator==(const UpdatePhase&, const UpdatePhase&) = default;
};

struct UpdaterStatus {
    UpdatePhase phase;
    // The running version, when this run is the first after another version ran.
    std::optional<std::string> updated_to;
};

// The status under its lock; hold the guard only for a copy or a store.
struct LockedUpdaterStatus {
    std::unique_lock<std::mutex> guard;
    UpdaterStatus& status;
};
LockedUpdaterStatus lock_updater_state();

// Compact JSON: {"phase":{"kind":...,fields},"updatedTo":text or null}.
std::string updater_state_json(const UpdaterStatus& status);

// Replaces the phase and sends the whole status as "updater:state"; never fails.
void emit_updater_state(platform::AppHandle& app, UpdatePhase phase);

// Reads and rewrites "last_seen_version" in `data_dir`; true when it could not be read.
bool record_running_version(const std::filesystem::path& data_dir, std::string_view running_version);

}  // namespace vorneth
