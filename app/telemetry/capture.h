#pragma once
// Every usage event goes through `capture_event`: the common properties are added and the event
// is queued; it never touches the network on the caller's thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/telemetry/settings.h"

namespace vorneth::telemetry {

// A send starts as soon as this many events wait.
inline constexpr std::size_t kEventsForImmediateSend = 20;

// Whole days from `installed_at` to `now`, truncated toward zero (negative for a future
// install time); 0 when `installed_at` is not RFC 3339.
std::int64_t install_age_days(std::string_view installed_at, std::chrono::system_clock::time_point now);

// One event: "event", "distinct_id", "timestamp" and "properties" (the common properties, then
// the caller's entries when `properties` is an object). Keys come out in byte order.
nlohmann::json build_event(std::string_view name, const TelemetrySettings& settings, nlohmann::json properties,
                           std::chrono::system_clock::time_point now);

// Queues an event into `state` unless analytics are off there; wakes the analytics task for the
// first waiting event and starts a sender when 20 or more wait.
void capture_event_into(const std::shared_ptr<TelemetryState>& state, std::string_view name, nlohmann::json properties);
// The same into the published state; nothing happens before the set-up.
void capture_event(std::string_view name, nlohmann::json properties = nlohmann::json::object());

}  // namespace vorneth::telemetry
