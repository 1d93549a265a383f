/*
 * Finds, downloads and stages newer releases of the app. A check fetches the manifest, picks the
 * entry for this platform, compares versions, downloads the file, verifies its signature and
 * signed version, and puts the bytes in a mutex-guarded slot for installation at exit. Checks come
 * from a background loop, which is silent, or from a request, which is announced. Only one runs at
 * a time: a check that starts meanwhile waits for the running one and reports its outcome.
 * Failures become outcomes rather than exceptions, and a reporting step turns outcomes into the
 * phases the user interface receives.
 */
#include "app/updater/check.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <future>

#include "app/runtime/runtime.h"
#include "app/updater/build_config.h"
#include "app/updater/install.h"
#include "app/updater/minisign.h"
#include "app/updater/state.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "base/url.h"
#include "platform/http/http_client.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::updater::check";
// The update machinery: the manifest request and the platform entry.
constexpr std::string_view kReleaseTarget = "vorneth_app_lib::updater::release";

constexpr std::chrono::seconds kFirstCheckDelay{30};
// Counted from the end of the previous check, not from its start.
constexpr std::chrono::seconds kCheckInterval{900};
constexpr std::string_view kUserAgent = "vorneth-updater/1";

// ---- the manifest ----

struct PlatformEntry {
    std::string url;
    std::string signature;
};

using Platforms = std::vector<std::pair<std::string, PlatformEntry>>;

// Everything is optional while reading, so that later steps can name exactly what is missing. A
// manifest either lists a url and signature per platform or gives one pair at the top level for
// whatever platform asks.
struct Manifest {
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<Platforms> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

}  // namespace

template <>
struct json::FromJson<PlatformEntry> {
    static PlatformEntry read(const Value& value) {
        return read_record(value, "ReleaseManifestPlatform", 2, [](RecordReader& r) {
            PlatformEntry entry;
            entry.url = r.required<std::string>("url");
            entry.signature = r.required<std::string>("signature");
            return entry;
        });
    }
};

// Platform names are free keys, so they are read member by member into a list that keeps their
// order. Every entry is read in full, so a malformed entry for another platform also fails the
// manifest.
template <>
struct json::FromJson<Platforms> {
    static Platforms read(const Value& value) {
        Platforms platforms;
        for (const Member& member : value.members()) {
            for (const auto& [key, entry] : platforms) {
                // The list itself would accept a repeated key, so it is refused here, with the
                // position of the second one.
                if (key == member.key) throw ParseError(fmt::format("duplicate field `{}`", key), member.key_end);
            }
            platforms.emplace_back(std::string(member.key), json::read<PlatformEntry>(member.value));
        }
        return platforms;
    }
};

template <>
struct json::FromJson<Manifest> {
    static Manifest read(const Value& value) {
        // The 7 matches the fields read below, including name, which has no field of its own in
        // Manifest.
        return read_record(value, "RemoteRelease", 7, [](RecordReader& r) {
            Manifest m;
            m.version = r.optional<std::optional<std::string>>("version", std::nullopt);
            auto name = r.optional<std::optional<std::string>>("name", std::nullopt);
            // A name stands in for the version only when version is absent or null.
            if (!m.version) m.version = name;
            m.notes = r.optional<std::optional<std::string>>("notes", std::nullopt);
            m.pub_date = r.optional<std::optional<std::string>>("pub_date", std::nullopt);
            m.platforms = r.optional<std::optional<Platforms>>("platforms", std::nullopt);
            m.url = r.optional<std::optional<std::string>>("url", std::nullopt);
            m.signature = r.optional<std::optional<std::string>>("signature", std::nullopt);
            return m;
        });
    }
};

namespace {

void require_absolute_url(const std::string& url) {
    if (!parse_url(url)) throw Error(fmt::format("invalid value for `url`: `{}` is not an absolute URL", url));
}

// Tries the keys in order of preference, so the first key with an entry wins whatever the
// manifest's own order. The matching key is returned through found. With no keys at all the loop
// never runs and the final error is thrown, even if the manifest has a top-level url.
PlatformEntry find_platform_entry(const Manifest& manifest, const std::vector<std::string>& keys, std::string& found) {
    for (const auto& key : keys) {
        log::debug(kReleaseTarget, "Searching for updater target '{}' in release data", key);
        // A platforms object that is present but empty does not lead here; the top-level pair
        // counts only when there is no such object. The first key is then reported as found.
        if (!manifest.platforms) {
            if (!manifest.url) throw Error("the `url` field was not set on the updater response");
            if (!manifest.signature) throw Error("the `signature` field was not set on the updater response");
            found = key;
            return PlatformEntry{*manifest.url, *manifest.signature};
        }
        for (const auto& [name, entry] : *manifest.platforms) {
            if (name != key) continue;
            found = key;
            return entry;
        }
    }
    throw Error(fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object",
                            fmt::format("[\"{}\"]", fmt::join(keys, "\", \""))));
}

}  // namespace

UpdateDescription read_update_manifest(std::string_view json_text, const std::vector<std::string>& platform_keys) {
    const auto manifest = json::parse_as<Manifest>(json_text);
    if (!manifest.version) throw Error("missing field `version`");
    // A view into manifest, which outlives it. Leading "v" characters are dropped, so "v1.4.0" is
    // read as "1.4.0", while the error below quotes the text as received.
    std::string_view version_text = *manifest.version;
    while (!version_text.empty() && version_text.front() == 'v') version_text.remove_prefix(1);
    auto semver = parse_semver(version_text);
    if (!semver)
        throw Error(fmt::format("invalid value for `version`: `{}` is not a semantic version", *manifest.version));
    // The date is only validated here; the description keeps it as the original text.
    if (manifest.pub_date && !parse_rfc3339(*manifest.pub_date)) {
        throw Error(fmt::format("invalid value for `pub_date`: `{}` is not an RFC 3339 date", *manifest.pub_date));
    }
    UpdateDescription update;
    // Also fills update.platform_key, through the last argument.
    const PlatformEntry entry = find_platform_entry(manifest, platform_keys, update.platform_key);
    require_absolute_url(entry.url);
    update.semver = *semver;
    // Taken from the parsed version rather than the manifest's text, so that it compares equal to
    // the staged and signed versions, which are written the same way.
    update.version = semver->text();
    update.notes = manifest.notes;
    update.pub_date = manifest.pub_date;
    update.url = entry.url;
    update.signature = entry.signature;
    update.manifest_json = std::string(json_text);
    return update;
}

namespace {

// Common ground for the manifest and the download: https only, a connect timeout and a limit on
// stalled transfers. The callers add their own total timeout, and the download a size limit.
platform::HttpRequest updater_request(const std::string& url, std::string_view accept,
                                      const UpdaterSettings& settings) {
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", std::string(accept)}, {"User-Agent", std::string(kUserAgent)}};
    request.schemes = platform::Schemes::https_only;
    request.connect_timeout = settings.limits.connect_timeout;
    request.low_speed = platform::LowSpeedLimit{settings.limits.stall_bytes_per_second, settings.limits.stall_period};
    request.ca_file = settings.ca_file;
    return request;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The newer release the manifest offers, nullopt when it offers none. Throws on every failure.
std::optional<UpdateDescription> fetch_newer_release(const UpdaterSettings& settings) {
    log::debug(kReleaseTarget, "checking for updates {}", settings.manifest_url);
    auto request = updater_request(settings.manifest_url, "application/json", settings);
    request.timeout = settings.limits.manifest_timeout;
    platform::HttpResponse response;
    try {
        response = platform::http_request(request);
    } catch (const std::exception& error) {
        log::error(kReleaseTarget, "failed to check for updates: {}", error_text(error));
        throw;
    }
    if (!is_success(response.status)) {
        log::error(kReleaseTarget, "update endpoint did not respond with a successful status code");
        throw Error("Could not fetch a valid release JSON from the remote");
    }
    // 204 counts as a success above but carries no body, so it must be handled before the JSON is
    // parsed.
    if (response.status == 204) {
        log::debug(kReleaseTarget, "update endpoint returned 204 No Content");
        return std::nullopt;
    }
    json::parse(response.body);  // a body that is no JSON at all fails before it is logged
    log::debug(kReleaseTarget, "update response: {}", response.body);
    UpdateDescription update;
    try {
        update = read_update_manifest(response.body, settings.platform_keys);
    } catch (const std::exception& error) {
        log::error(kReleaseTarget, "failed to deserialize update response: {}", error_text(error));
        throw;
    }
    log::debug(kReleaseTarget, "parsed release response {} {} from {}", update.version, update.platform_key,
               update.url);
    // A running version that does not read is older than nothing: better no update than any.
    const auto running = parse_semver(settings.running_version);
    // An equal version is not newer: running 1.4.0 and offered 1.4.0 gives nothing, and neither
    // does an offered 1.3.9, so a manifest cannot lead to a downgrade.
    if (!running || compare_semver(update.semver, *running) <= 0) return std::nullopt;
    return update;
}

// The version a trusted comment names: its blank-separated word "version:<version>" (a leading
// "v" is dropped), nullopt when there is none or more than one.
std::optional<std::string> signed_version(std::string_view comment) {
    // For "file:app version:v1.4.0" the first word is skipped and the second gives "1.4.0".
    // Returning at once on a second version word keeps an ambiguous comment from being settled by
    // order.
    std::optional<std::string> found;
    while (!comment.empty()) {
        const auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        // For the last word no blank is found, and substr then takes all that is left.
        const auto word = comment.substr(0, comment.find_first_of(" \t"));
        comment.remove_prefix(word.size());
        constexpr std::string_view kKey = "version:";
        if (word.substr(0, kKey.size()) != kKey) continue;
        if (found) return std::nullopt;
        auto text = word.substr(kKey.size());
        if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
        auto semver = parse_semver(text);
        if (!semver) return std::nullopt;
        found = semver->text();
    }
    return found;
}

// Returns the bytes only after the status, signature, signed version and file checks have passed,
// in that order; each failure throws, so the caller never stages a partly checked file.
std::string download_release(const UpdateDescription& update, const UpdaterSettings& settings) {
    auto request = updater_request(update.url, "application/octet-stream", settings);
    request.timeout = std::chrono::milliseconds(0);
    request.max_body_bytes = settings.limits.max_download_bytes;
    platform::HttpResponse response;
    try {
        response = platform::http_request(request);
    } catch (const platform::BodyTooLarge&) {
        throw Error("download too large");
    }
    if (!is_success(response.status)) {
        throw Error(fmt::format("Download request failed with status: {} {}", response.status, response.reason));
    }
    // The manifest's version is not signed; the trusted comment is, so the version that decides
    // whether a release is newer must be the one the signer wrote there.
    const std::string comment = verify_minisign(settings.public_key, update.signature, response.body);
    const auto version = signed_version(comment);
    if (!version) throw Error(fmt::format("the signature's trusted comment names no version: `{}`", comment));
    // Without this a manifest could offer 2.0.0 while pointing at the correctly signed file of
    // 1.4.0, and the older release would be installed as newer.
    if (*version != update.version)
        throw Error(fmt::format("the signature is for v{}, not for the offered v{}", *version, update.version));
    // Refused now rather than at exit, after "ready" was shown.
    check_release_file(response.body);
    // The body is a member, not a local variable, so it would be copied without the explicit move.
    return std::move(response.body);
}

// Copies the version while the lock is held. Do not call it while holding lock_staged_update():
// the mutex is not recursive.
std::optional<std::string> staged_version() {
    auto locked = lock_staged_update();
    if (!locked.slot) return std::nullopt;
    return locked.slot->version;
}

// What one check came to, so that a check waiting for it can report it.
struct CheckOutcome {
    enum class Kind { failed, no_update, already_staged, downloaded, download_failed };
    Kind kind = Kind::failed;
    std::string version;
};

// Runs one check from start to finish on the calling thread and blocks on the network. The staging
// lock is taken only briefly, before and after the download, never during it.
CheckOutcome check_and_download(platform::AppHandle& app, const UpdaterSettings& settings) {
    std::optional<UpdateDescription> update;
    try {
        update = fetch_newer_release(settings);
    } catch (const std::exception& error) {
        log::debug(kTarget, "update check failed: {}", error_text(error));
        return {CheckOutcome::Kind::failed, {}};
    }
    if (!update) {
        log::debug(kTarget, "no update available");
        return {CheckOutcome::Kind::no_update, {}};
    }
    const std::string version = update->version;
    // An empty slot never equals a version. A different staged version does not stop the download;
    // the newer release replaces it.
    if (staged_version() == version) {
        log::debug(kTarget, "v{} already staged", version);
        return {CheckOutcome::Kind::already_staged, version};
    }
    log::info(kTarget, "update available: v{} -> v{}", settings.running_version, version);
    // Sent even for silent checks, so report() must follow every download with a closing phase.
    emit_updater_state(app, UpdatePhase::downloading(version));
    try {
        std::string bytes = download_release(*update, settings);
        log::info(kTarget, "v{} downloaded ({} bytes), installs on restart", version, bytes.size());
        // The description is moved away here, which is why version was copied out earlier.
        StagedUpdate staged{std::move(*update), version, std::move(bytes)};
        // The slot changes only once the new download has passed every check, so a failed one
        // leaves an earlier staged release in place.
        lock_staged_update().slot = std::move(staged);
        return {CheckOutcome::Kind::downloaded, version};
    } catch (const std::exception& error) {
        log::error(kTarget, "download of v{} failed: {}", version, error_text(error));
        return {CheckOutcome::Kind::download_failed, version};
    }
}

// Never throws, so that checks waiting for this one always get an outcome.
CheckOutcome run_check(platform::AppHandle& app, const UpdaterSettings& settings) {
    // Catches what check_and_download leaves uncaught, such as an exception while emitting a
    // phase. If it escaped, check_for_update would neither clear in_flight nor set its promise.
    try {
        return check_and_download(app, settings);
    } catch (const std::exception& error) {
        log::debug(kTarget, "update check failed: {}", error_text(error));
        return {CheckOutcome::Kind::failed, {}};
    }
}

// Silent checks stay quiet unless a download began, because that phase was already shown and has
// to be replaced. Each caller reports with its own announce value, including those that only
// waited.
void report(platform::AppHandle& app, Announce announce, const CheckOutcome& outcome) {
    const bool announced = announce == Announce::announced;
    switch (outcome.kind) {
        case CheckOutcome::Kind::failed:
            if (announced) emit_updater_state(app, UpdatePhase::failed("Could not reach the update server"));
            return;
        case CheckOutcome::Kind::no_update:
            if (announced) emit_updater_state(app, UpdatePhase::up_to_date());
            return;
        case CheckOutcome::Kind::already_staged:
            if (announced) emit_updater_state(app, UpdatePhase::ready(outcome.version));
            return;
        case CheckOutcome::Kind::downloaded:
            emit_updater_state(app, UpdatePhase::ready(outcome.version));
            return;
        case CheckOutcome::Kind::download_failed:
            if (announced) {
                emit_updater_state(app, UpdatePhase::failed(fmt::format("Could not download v{}", outcome.version)));
            } else if (auto staged = staged_version()) {
                // An earlier verified download still installs at exit: keep offering it.
                emit_updater_state(app, UpdatePhase::ready(*staged));
            } else {
                emit_updater_state(app, UpdatePhase::idle());
            }
            return;
    }
}

// Guards in_flight, which is valid exactly while a check is running; a valid future tells a new
// check to wait instead of starting its own.
std::mutex in_flight_mutex;
std::shared_future<CheckOutcome> in_flight;

// The environment counts only in builds with test overrides. There a variable that is set but
// empty still wins over the fallback, so an empty manifest address turns the checks off.
std::string environment_or(const char* name, std::string fallback) {
    if (!updater_build::kTestOverrides) return fallback;
    const char* value = std::getenv(name);
    return value ? std::string(value) : fallback;
}

}  // namespace

UpdaterSettings configured_updater_settings(std::string running_version) {
    UpdaterSettings settings;
    settings.manifest_url = environment_or("VORNETH_UPDATER_MANIFEST_URL", updater_build::kManifestUrl);
    settings.public_key = environment_or("VORNETH_UPDATER_PUBKEY", updater_build::kPublicKey);
    if (auto ca_file = environment_or("VORNETH_UPDATER_CA_FILE", ""); !ca_file.empty()) settings.ca_file = ca_file;
    for (const char* key : updater_build::kPlatformKeys) {
        // Empty entries in the build's key list are skipped, so they are never searched for in a
        // manifest.
        if (*key) settings.platform_keys.emplace_back(key);
    }
    settings.running_version = std::move(running_version);
    return settings;
}

// The returned object holds the mutex, and the slot may be used only while that object lives. Used
// as a temporary, as when staging, it keeps the lock until the end of the full statement.
LockedStagedUpdate lock_staged_update() {
    static std::mutex mutex;
    static std::optional<StagedUpdate> slot;
    return LockedStagedUpdate{std::unique_lock(mutex), slot};
}

// Blocks until an outcome is known, so it must run on a thread that may wait. The caller either
// becomes the running check, publishing its outcome through mine, or joins the one in progress.
void check_for_update(platform::AppHandle& app, Announce announce, const UpdaterSettings& settings) {
    if (settings.manifest_url.empty() || settings.public_key.empty()) {
        log::debug(kTarget, "update checks are off: this build names no release server or no public key");
        return;
    }
    log::debug(kTarget, "checking for updates (running v{})", settings.running_version);
    std::promise<CheckOutcome> mine;
    std::shared_future<CheckOutcome> running;
    {
        // Testing and setting in_flight under one lock keeps two callers from both starting a
        // check. The lock is released before any network work.
        std::lock_guard lock(in_flight_mutex);
        if (in_flight.valid()) {
            running = in_flight;
        } else {
            in_flight = mine.get_future().share();
        }
    }
    // Shown once this check has joined a running one, if there is one.
    if (announce == Announce::announced) emit_updater_state(app, UpdatePhase::checking());
    CheckOutcome outcome;
    if (running.valid()) {
        // The outcome is that of the running check, made with its settings rather than with this
        // caller's.
        outcome = running.get();
    } else {
        outcome = run_check(app, settings);
        {
            std::lock_guard lock(in_flight_mutex);
            // Cleared before the outcome is published. In the other order, a check arriving in
            // between would join a finished run and report its old result; those already waiting
            // hold their own copy of the future.
            in_flight = {};
        }
        mine.set_value(outcome);
    }
    report(app, announce, outcome);
}

// The settings are taken by value and live in the coroutine's frame for as long as the loop runs.
// app is a reference and must outlive the loop.
boost::asio::awaitable<void> update_check_loop(platform::AppHandle& app, UpdaterSettings settings) {
    if (settings.manifest_url.empty() || settings.public_key.empty()) {
        log::debug(kTarget, "update checks are off: this build names no release server or no public key");
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kFirstCheckDelay);
    for (;;) {
        co_await timer.async_wait(boost::asio::use_awaitable);
        // The check blocks, so it runs on a blocking thread instead of the executor. Capturing
        // settings by reference works because the frame stays suspended until the check is done.
        auto check = runtime().run_blocking([&app, &settings] {
            check_for_update(app, Announce::silent, settings);
            return 0;
        });
        co_await std::move(check);
        // Set after the check has ended, so the loop's checks never overlap: one that takes 40 s
        // puts the next start 940 s after its own.
        timer.expires_after(kCheckInterval);
    }
}

void start_update_check_loop(platform::AppHandle& app) {
    // The settings are read once here, so the loop keeps them for its whole life.
    runtime().spawn(update_check_loop(app, configured_updater_settings(app.version())));
}

void updater_check_task(platform::AppHandle& app) {
    // The function returns before the check ends, so the settings are moved into the task, while
    // app must still exist when it runs.
    runtime().post_blocking([&app, settings = configured_updater_settings(app.version())] {
        check_for_update(app, Announce::announced, settings);
    });
}

}  // namespace vorneth
