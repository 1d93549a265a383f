/*
 * Keeps one updater status for the whole process behind a mutex, turns it into JSON and sends it
 * to the page. A phase change is stored and copied under the lock, then sent from the copy. At
 * start the version marker on disk is compared with the running version and rewritten, which may
 * fill the status's second field for later events to carry.
 */
#include "app/updater/state.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"

namespace vorneth {

namespace {

constexpr std::string_view kLogTarget = "vorneth_app_lib::updater";

// A missing file, a failed read and text that is not UTF-8 all give nullopt, so the caller treats
// them alike.
std::optional<std::string> read_marker(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad() || !is_valid_utf8(text.str())) return std::nullopt;
    return text.str();
}

const char* kind_text(UpdatePhase::Kind kind) {
    switch (kind) {
        case UpdatePhase::Kind::idle:
            return "idle";
        case UpdatePhase::Kind::checking:
            return "checking";
        case UpdatePhase::Kind::up_to_date:
            return "upToDate";
        case UpdatePhase::Kind::failed:
            return "failed";
        case UpdatePhase::Kind::downloading:
            return "downloading";
        case UpdatePhase::Kind::ready:
            return "ready";
    }
    return "idle";
}

// Adds only the fields that belong to the kind. The ordered JSON type keeps "kind" in front.
nlohmann::ordered_json phase_json(const UpdatePhase& phase) {
    nlohmann::ordered_json out{{"kind", kind_text(phase.kind)}};
    switch (phase.kind) {
        case UpdatePhase::Kind::failed:
            out["message"] = phase.message;
            break;
        case UpdatePhase::Kind::downloading:
            out["version"] = phase.version;
            break;
        case UpdatePhase::Kind::ready:
            out["version"] = phase.version;
            out["canInstallSilently"] = phase.can_install_silently;
            break;
        default:
            break;
    }
    return out;
}

}  // namespace

// The mutex is not recursive: a thread that still holds a guard must not call this again.
LockedUpdaterStatus lock_updater_state() {
    static std::mutex mutex;
    static UpdaterStatus status;
    return LockedUpdaterStatus{std::unique_lock(mutex), status};
}

std::string updater_state_json(const UpdaterStatus& status) {
    nlohmann::ordered_json out{{"phase", phase_json(status.phase)}, {"updatedTo", nullptr}};
    if (status.updated_to) out["updatedTo"] = *status.updated_to;
    return out.dump();
}

void emit_updater_state(platform::AppHandle& app, UpdatePhase phase) {
    UpdaterStatus copy;
    {
        // The scope releases the lock before the JSON is built and sent, so a slow or re-entrant
        // receiver cannot block on it.
        auto locked = lock_updater_state();
        locked.status.phase = std::move(phase);
        copy = locked.status;
    }
    try {
        app.emit("updater:state", updater_state_json(copy));
    } catch (const std::exception&) {
        // The page reads the whole status again on its next start; a lost event changes nothing here.
    }
}

bool record_running_version(const std::filesystem::path& data_dir, std::string_view running_version) {
    const auto path = data_dir / "last_seen_version";
    const auto marker = read_marker(path);
    if (marker) {
        const std::string_view old_version = trim_white_space(*marker);
        // Any difference counts, a downgrade too. A marker "1.4.1" with 1.4.2 running sets
        // updated_to to "1.4.2"; without a marker it stays unset.
        if (old_version != running_version) {
            log::info(kLogTarget, "updated {} -> {}", old_version, running_version);
            lock_updater_state().status.updated_to = std::string(running_version);
        }
    }
    try {
        // Must come after the read above, which needs the previous run's version. A failed write
        // is only logged, so the next run compares against the old marker again.
        write_file_atomically(path, running_version);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "last_seen_version: {}", error_text(e));
    }
    return !marker.has_value();
}

}  // namespace vorneth
