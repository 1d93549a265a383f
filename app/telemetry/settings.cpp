/*
 * Keeps the analytics settings in a small JSON file and holds the run-time state built from them.
 * Loading parses the file, creates a missing one or moves a damaged one aside; the resulting state
 * is then published once, and later callers get a shared pointer to it. Inside the state, the
 * settings, the event queue and the played time each have their own mutex. No method holds two of
 * these at once, so there is no lock order to keep.
 */
#include "app/telemetry/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/telemetry/build_config.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "base/uuid.h"
#include "platform/folders.h"

namespace vorneth::json {
// This specialization has to stand before parse_settings, whose parse_as call uses it. A missing
// key or a wrong type leaves it as an exception, which parse_settings turns into nullopt.
template <>
struct FromJson<telemetry::TelemetrySettings> {
    static telemetry::TelemetrySettings read(const Value& value) {
        return read_record(value, "TelemetrySettings", 3, [](RecordReader& r) {
            telemetry::TelemetrySettings settings;
            settings.install_id = r.required<std::string>("install_id");
            settings.installed_at = r.required<std::string>("installed_at");
            settings.enabled = r.required<bool>("enabled");
            return settings;
        });
    }
};
}  // namespace vorneth::json

namespace vorneth::telemetry {

namespace {

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot open");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw Error("cannot read");
    return text.str();
}

// The settings the file holds; nullopt when there is no file; Error with the reason when there is
// one that cannot be read or is no settings object.
std::optional<TelemetrySettings> read_settings_file(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at the link itself, so a dangling symbolic link counts as a file that is there:
    // it fails to open below and leads to analytics off. Taken for missing, it would get new
    // settings with analytics on. Other errors go on to the read, which reports them.
    if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    const std::string text = read_whole_file(path);
    auto settings = parse_settings(text);
    if (!settings) throw Error("not a settings object");
    return settings;
}

TelemetrySettings create_settings_file(const std::filesystem::path& path, bool enabled) {
    // A folder that cannot be made is only logged. The save below logs its own failure too, and
    // the settings are returned either way, so this run has an install id even if nothing reached
    // the disk.
    try {
        platform::create_private_folder(path.parent_path());
    } catch (const std::exception& error) {
        log::warn(kLogTarget, "telemetry dir {}: {}", path.parent_path().string(), error_text(error));
    }
    TelemetrySettings settings = new_settings();
    settings.enabled = enabled;
    save_telemetry_settings(settings, path);
    return settings;
}

// A file we cannot trust may have said off: it is kept aside for the learner, and analytics stay
// off until switched on again.
TelemetrySettings replace_damaged_file(const std::filesystem::path& path, const std::string& why) {
    const std::filesystem::path aside = path.string() + ".bad";
    std::error_code error;
    // An earlier ".bad" file is replaced, so only the latest damaged one is kept. The error-code
    // form reports a failed move without throwing, which matters because this runs inside the
    // catch block of load_telemetry_state.
    std::filesystem::rename(path, aside, error);
    if (error) {
        log::warn(kLogTarget, "telemetry settings {} are damaged ({}) and cannot be moved aside ({}); analytics off",
                  path.string(), why, error.message());
    } else {
        log::warn(kLogTarget, "telemetry settings {} are damaged ({}), kept as {}; analytics off", path.string(), why,
                  aside.string());
    }
    // Done even when the move failed; the save then tries to replace the damaged file where it
    // lies. The install id is a new one in both cases.
    return create_settings_file(path, false);
}

// Guards the pointer below, which is not replaced once it holds a state.
std::mutex published_mutex;
std::shared_ptr<TelemetryState> published;

}  // namespace

std::optional<TelemetryEndpoint> configured_endpoint() {
    std::string host = kBuildTelemetryHost;
    std::string key = kBuildTelemetryKey;
    if (host.empty() || key.empty()) return std::nullopt;
    while (host.ends_with('/')) host.pop_back();
    // Trailing slashes are gone by now, so "host//" and "host" both give "host/batch/".
    return TelemetryEndpoint{host + "/batch/", key};
}

std::string settings_json(const TelemetrySettings& settings) {
    // The ordered type keeps the order of insertion; plain nlohmann::json would sort the keys and
    // put "enabled" first.
    nlohmann::ordered_json object;
    object["install_id"] = settings.install_id;
    object["installed_at"] = settings.installed_at;
    object["enabled"] = settings.enabled;
    return object.dump(2);
}

std::optional<TelemetrySettings> parse_settings(std::string_view text) {
    try {
        return json::parse_as<TelemetrySettings>(text);
    } catch (const std::exception&) {
        // The parser's reason is dropped here, so read_settings_file gives the same error text for
        // bad JSON and for a missing key.
        return std::nullopt;
    }
}

TelemetrySettings new_settings() {
    return TelemetrySettings{Uuid::random_v4().hyphenated(), format_rfc3339(std::chrono::system_clock::now()), true};
}

void save_telemetry_settings(const TelemetrySettings& settings, const std::filesystem::path& path) {
    try {
        write_file_atomically(path, settings_json(settings), FileAccess::private_);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "telemetry settings: {}", error_text(e));
    }
}

TelemetryState::TelemetryState(std::filesystem::path settings_path, TelemetrySettings settings,
                               std::optional<TelemetryEndpoint> endpoint)
    : settings_path_(std::move(settings_path)),
      started_at_(std::chrono::steady_clock::now()),
      endpoint_(std::move(endpoint)),
      settings_(std::move(settings)) {}

// The caller gets its own copy, made under the lock; a later switch does not show in it.
TelemetrySettings TelemetryState::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

bool TelemetryState::enabled() const {
    std::lock_guard lock(settings_mutex_);
    return settings_.enabled;
}

void TelemetryState::set_enabled(bool on) {
    // The lock is held through the save so that two switches at once reach the file in the order
    // they reached memory, and both end with the same value. Readers of the settings wait for the
    // write. After a failed save the new value still holds in memory.
    std::lock_guard lock(settings_mutex_);
    settings_.enabled = on;
    save_telemetry_settings(settings_, settings_path_);
}

std::size_t TelemetryState::enqueue(nlohmann::json event) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(event));
    // Computed under the same lock as the append, so of several threads adding to an empty queue
    // exactly one gets 0, and that one rings the task.
    return queue_.size() - 1;
}

std::vector<nlohmann::json> TelemetryState::take_queue() {
    std::vector<nlohmann::json> taken;
    std::lock_guard lock(queue_mutex_);
    // A swap keeps the lock for a moment only, however many events wait.
    taken.swap(queue_);
    return taken;
}

bool TelemetryState::has_waiting() const {
    std::lock_guard lock(queue_mutex_);
    return !queue_.empty();
}

void TelemetryState::note_playing(bool playing, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(played_mutex_);
    // Only a change counts. Playing noted at 10 s, again at 12 s and stopped at 15 s adds 5 s,
    // because the second note leaves the first start in place; a second stop adds nothing.
    if (playing && !playing_since_) {
        playing_since_ = now;
    } else if (!playing && playing_since_) {
        // A stop dated before its start adds zero, so the total cannot shrink.
        played_ += std::max(now - *playing_since_, std::chrono::steady_clock::duration::zero());
        playing_since_.reset();
    }
}

std::uint64_t TelemetryState::played_ms(std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(played_mutex_);
    // The running span is added to a local copy, so asking twice does not count it twice. With 4 s
    // stored and a span begun 1.5 s ago the answer is 5500.
    auto played = played_;
    if (playing_since_) played += std::max(now - *playing_since_, std::chrono::steady_clock::duration::zero());
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(played).count());
}

std::shared_ptr<TelemetryState> load_telemetry_state(const std::filesystem::path& data_dir,
                                                     std::optional<TelemetryEndpoint> endpoint) {
    std::filesystem::path path = data_dir / kSettingsFileName;
    std::optional<TelemetrySettings> settings;
    try {
        settings = read_settings_file(path);
        // A missing file comes back as nullopt and gets analytics on; a damaged one arrives as an
        // exception and gets them off.
        if (!settings) settings = create_settings_file(path, true);
    } catch (const std::exception& error) {
        settings = replace_damaged_file(path, error_text(error));
    }
    log::info(kLogTarget, "telemetry: install {} ({})", settings->install_id, settings->enabled ? "on" : "off");
    return std::make_shared<TelemetryState>(std::move(path), std::move(*settings), std::move(endpoint));
}

void setup_telemetry(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return;
    std::optional<TelemetryEndpoint> endpoint = configured_endpoint();
    if (!endpoint)
        log::debug(kLogTarget, "telemetry: no analytics endpoint in this build; events stay on this machine");
    // The answer is not used: if a state was published before, the one loaded here is dropped,
    // though loading it may already have created or moved files.
    publish_telemetry_state(load_telemetry_state(*data_dir, std::move(endpoint)));
}

bool publish_telemetry_state(std::shared_ptr<TelemetryState> state) {
    std::lock_guard lock(published_mutex);
    if (published) return false;
    published = std::move(state);
    return true;
}

std::shared_ptr<TelemetryState> telemetry_state() {
    std::lock_guard lock(published_mutex);
    return published;
}

bool is_telemetry_enabled() {
    auto state = telemetry_state();
    // No published state counts as off.
    return state && state->enabled();
}

std::optional<std::string> telemetry_install_id() {
    auto state = telemetry_state();
    if (!state) return std::nullopt;
    return state->settings().install_id;
}

}  // namespace vorneth::telemetry
