#pragma once
// The analytics settings file "telemetry.json" and the process-wide analytics state that the
// capture, the sending and the exit path share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vorneth::telemetry {

inline constexpr const char* kLogTarget = "vorneth_app_lib::telemetry";
inline constexpr const char* kSettingsFileName = "telemetry.json";

struct TelemetrySettings {
    std::string install_id;    // v4 UUID, lower case; never changes once written
    std::string installed_at;  // RFC 3339, UTC, "+00:00"
    bool enabled = true;
    friend bool operator==(const TelemetrySettings&, const TelemetrySettings&) = default;
};

// Where batches go: the full address of the batch endpoint and the project key.
struct TelemetryEndpoint {
    std::string batch_url;
    std::string api_key;
};

// The endpoint this build was configured with; nullopt when the build names none.
std::optional<TelemetryEndpoint> configured_endpoint();

// Pretty JSON (two-space indent, keys in file order, no trailing line break).
std::string settings_json(const TelemetrySettings& settings);
// Nullopt when the text is not a settings object (bad JSON, a missing key, a wrong type, text
// after the object); other keys are ignored.
std::optional<TelemetrySettings> parse_settings(std::string_view text);
// Fresh settings: a new install id, installed now, analytics on.
TelemetrySettings new_settings();
// Replaces the file (temp file + rename); a failure is logged and otherwise ignored.
void save_telemetry_settings(const TelemetrySettings& settings, const std::filesystem::path& path);

class TelemetryState {
public:
    TelemetryState(std::filesystem::path settings_path, TelemetrySettings settings,
                   std::optional<TelemetryEndpoint> endpoint);

    const std::filesystem::path& settings_path() const { return settings_path_; }
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }
    const std::optional<TelemetryEndpoint>& endpoint() const { return endpoint_; }

    TelemetrySettings settings() const;
    bool enabled() const;
    // Changes `enabled` and saves the file, both under the settings lock.
    void set_enabled(bool on);

    // Appends an event; returns the queue length before the append.
    std::size_t enqueue(nlohmann::json event);
    // Takes every queued event, oldest first, leaving the queue empty.
    std::vector<nlohmann::json> take_queue();
    bool has_waiting() const;

    // Whether the player plays as of `now`; played time runs from a start to the next stop, so
    // nothing needs to look at the player between changes.
    void note_playing(bool playing, std::chrono::steady_clock::time_point now);
    // The time played up to `now`, a span still running included.
    std::uint64_t played_ms(std::chrono::steady_clock::time_point now) const;

private:
    const std::filesystem::path settings_path_;
    const std::chrono::steady_clock::time_point started_at_;
    const std::optional<TelemetryEndpoint> endpoint_;
    mutable std::mutex settings_mutex_;
    TelemetrySettings settings_;
    mutable std::mutex queue_mutex_;
    std::vector<nlohmann::json> queue_;
    mutable std::mutex played_mutex_;
    std::chrono::steady_clock::duration played_{};
    std::optional<std::chrono::steady_clock::time_point> playing_since_;
};

// Reads "telemetry.json" in `data_dir` and logs the install line. A missing file gets new
// settings with analytics on; one that cannot be read or is no settings object is kept aside as
// "telemetry.json.bad" and replaced by new settings with analytics off, with a warning saying why.
std::shared_ptr<TelemetryState> load_telemetry_state(const std::filesystem::path& data_dir,
                                                     std::optional<TelemetryEndpoint> endpoint);

// The set-up at start: with a data folder, loads the state with this build's endpoint and
// publishes it. A state published before stays; without a data folder nothing is set up.
void setup_telemetry(const std::optional<std::filesystem::path>& data_dir);
// Publishes `state` unless one was published before; answers whether it was taken.
bool publish_telemetry_state(std::shared_ptr<TelemetryState> state);
// The published state, null before the set-up.
std::shared_ptr<TelemetryState> telemetry_state();

bool is_telemetry_enabled();
std::optional<std::string> telemetry_install_id();

}  // namespace vorneth::telemetry
