/*
 * Turns a named event into a JSON object, puts it in the shared state's queue and decides who has
 * to hear of it. A capture copies the settings once, stops there when they are off, and builds the
 * event from that copy. The queue length before the append then picks the next step: the first
 * waiting event rings the analytics task, and from the twentieth on a sender is spawned at once.
 */
#include "app/telemetry/capture.h"

#include "app/telemetry/build_config.h"
#include "app/telemetry/send.h"
#include "app/telemetry/task.h"
#include "base/rfc3339.h"

namespace vorneth::telemetry {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr const char* kBuildKind = "release";

nlohmann::json common_properties(std::int64_t age_days) {
    return {
        {"$lib", "vorneth-app"},
        {"$lib_version", kAppVersion},
        {"version", kAppVersion},
        {"build", kBuildKind},
        {"$os", "Linux"},
        {"arch", "x86_64"},
        {"install_age_days", age_days},
    };
}

}  // namespace

std::int64_t install_age_days(std::string_view installed_at, std::chrono::system_clock::time_point now) {
    std::optional<std::chrono::system_clock::time_point> installed = parse_rfc3339(installed_at);
    if (!installed) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *installed).count();
    // Integer division drops the fraction on both sides of zero: 90000 s gives 1, and -129600 s
    // gives -1, not -2.
    return seconds / kSecondsPerDay;
}

nlohmann::json build_event(std::string_view name, const TelemetrySettings& settings, nlohmann::json properties,
                           std::chrono::system_clock::time_point now) {
    nlohmann::json merged = common_properties(install_age_days(settings.installed_at, now));
    if (properties.is_object()) {
        // Assignment by key lets the caller's entry replace a common one of the same name, such as
        // "version".
        for (auto& [key, value] : properties.items()) merged[key] = std::move(value);
    }
    return {
        {"event", name},
        {"distinct_id", settings.install_id},
        {"timestamp", format_rfc3339(now)},
        {"properties", std::move(merged)},
    };
}

void capture_event_into(const std::shared_ptr<TelemetryState>& state, std::string_view name,
                        nlohmann::json properties) {
    TelemetrySettings settings = state->settings();
    if (!settings.enabled) return;
    nlohmann::json event = build_event(name, settings, std::move(properties), std::chrono::system_clock::now());
    const std::size_t waiting_before = state->enqueue(std::move(event));
    if (waiting_before == 0) note_events_queued();
    // With 19 waiting before, this event is the 20th and 19 + 1 reaches the limit. A sender that
    // finds the queue already taken ends without a request.
    if (waiting_before + 1 >= kEventsForImmediateSend) spawn_telemetry_sender(state);
}

void capture_event(std::string_view name, nlohmann::json properties) {
    if (auto state = telemetry_state()) capture_event_into(state, name, std::move(properties));
}

}  // namespace vorneth::telemetry
