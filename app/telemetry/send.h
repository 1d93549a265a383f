#pragma once
// Queued events leave in batches: one POST of everything waiting to the batch endpoint. A send
// is tried once; its events are gone from the queue whether it succeeds or not.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/telemetry/settings.h"

namespace vorneth::telemetry {

// Whole-request time-out of a send on the asynchronous runtime.
inline constexpr std::chrono::seconds kSendTimeout{5};

// Takes the whole queue; nullopt when it was empty. The body: {"api_key": ..., "batch": [...]},
// compact, oldest event first.
std::optional<std::string> build_batch_body(TelemetryState& state);

// One send on the asynchronous runtime; failures are logged at debug level.
boost::asio::awaitable<void> send_telemetry_batch(std::shared_ptr<TelemetryState> state);
// Starts `send_telemetry_batch` on the process runtime and forgets it.
void spawn_telemetry_sender(std::shared_ptr<TelemetryState> state);

// One send on a thread of its own, waited for at most `bound`; the thread is left running
// when the wait gives up.
void flush_telemetry(const std::shared_ptr<TelemetryState>& state, std::chrono::milliseconds bound);
// The same for the published state; returns at once before the set-up.
void flush_telemetry(std::chrono::milliseconds bound);

}  // namespace vorneth::telemetry
