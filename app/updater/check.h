#pragma once
// The update check: asks the release server for its manifest, and when it offers a newer
// version, downloads the release file, verifies its minisign signature and keeps the verified
// bytes in memory (the staged slot) until the install takes them. Each step reaches the page as
// an updater phase.
//
// What is signed: the release file's bytes, and its version in the signature's trusted comment as
// the word "version:<version>" (e.g. `minisign -S -m file -t "version:1.5.0"`). The download is
// kept only when that signed version is the offered one, and the offer only when it is newer than
// the running version; a file that would not install is refused before it is staged.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/updater/semver.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// Network limits; a time-out is an ordinary failure.
struct UpdaterLimits {
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds manifest_timeout{60000};
    // A transfer slower than this for this long is given up.
    long stall_bytes_per_second = 1024;
    std::chrono::seconds stall_period{60};
    std::size_t max_download_bytes = std::size_t{1} << 30;
};

struct UpdaterSettings {
    std::string manifest_url;  // empty: no checks
    std::vector<std::string> platform_keys;
    std::string public_key;  // base64 of a minisign public key file; empty: no checks
    std::optional<std::string> ca_file;
    std::string running_version;
    UpdaterLimits limits;
};

// The build's settings (in test builds the environment may name another manifest, key and
// certificate authority).
UpdaterSettings configured_updater_settings(std::string running_version);

// What the manifest offers for this platform.
struct UpdateDescription {
    SemVer semver;
    std::string version;  // canonical text, no leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string platform_key;
    std::string url;
    std::string signature;
    std::string manifest_json;  // as received
};

// Reads a manifest: the release it describes for the first of `platform_keys` found. Throws
// Error with the reader's message when the text is no valid manifest or names no such platform.
UpdateDescription read_update_manifest(std::string_view json_text, const std::vector<std::string>& platform_keys);

struct StagedUpdate {
    UpdateDescription update;
    std::string version;
    std::string bytes;  // the whole release file; its signature has been verified
};

struct LockedStagedUpdate {
    std::unique_lock<std::mutex> guard;
    std::optional<StagedUpdate>& slot;
};
LockedStagedUpdate lock_staged_update();

enum class Announce { silent, announced };

// One check, download and staging; never fails (failures end in a log line and, when announced,
// a phase). A check that starts while another runs waits for it and reports its outcome.
void check_for_update(platform::AppHandle& app, Announce announce, const UpdaterSettings& settings);

// The background task: first check 30 s after the start, then 900 s after each check ends.
boost::asio::awaitable<void> update_check_loop(platform::AppHandle& app, UpdaterSettings settings);
void start_update_check_loop(platform::AppHandle& app);

// "updater_check": an announced check on the blocking pool; returns at once.
void updater_check_task(platform::AppHandle& app);

}  // namespace vorneth
