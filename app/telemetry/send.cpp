/*
 * Empties the event queue into one JSON body and posts it, by one of two routes. The asynchronous
 * route hands the blocking request to the runtime and logs a failure; the flush starts a thread
 * and waits for its answer on a one-slot channel. Both take the queue before they look at the
 * endpoint, so the queue is emptied even when there is nowhere to post.
 */
#include "app/telemetry/send.h"

#include "app/runtime/runtime.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/http/http_client.h"

namespace vorneth::telemetry {

namespace {

// The answer's body is never read; this only bounds what a misbehaving server can send.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// Nullopt on success, else the failure's text.
using PostOutcome = std::optional<std::string>;

// Blocking POST of one batch; throws on a transport failure or an error status.
void post_batch(const TelemetryEndpoint& endpoint, const std::string& body, std::chrono::milliseconds timeout) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = endpoint.batch_url;
    request.headers = {{"content-type", "application/json"}};
    request.body = body;
    request.timeout = timeout;
    request.max_body_bytes = kMaxAnswerBytes;
    platform::require_success(platform::http_request(request));
}

// Runs on the flush's thread: an exception from post_batch becomes a text in the channel, so the
// waiting side learns of the failure and does the logging.
void post_telemetry_batch(const TelemetryEndpoint& endpoint, const std::string& body, std::chrono::milliseconds timeout,
                          Sender<PostOutcome> outcome) {
    try {
        post_batch(endpoint, body, timeout);
        outcome.send(std::nullopt);
    } catch (const std::exception& e) {
        outcome.send(error_text(e));
    }
}

}  // namespace

std::optional<std::string> build_batch_body(TelemetryState& state) {
    // Taken in one step; an event captured from here on belongs to the next batch.
    std::vector<nlohmann::json> events = state.take_queue();
    if (events.empty()) return std::nullopt;
    nlohmann::json body = {
        {"api_key", state.endpoint() ? state.endpoint()->api_key : std::string()},
        {"batch", std::move(events)},
    };
    return body.dump();
}

boost::asio::awaitable<void> send_telemetry_batch(std::shared_ptr<TelemetryState> state) {
    std::optional<std::string> body = build_batch_body(*state);
    if (!body || !state->endpoint()) co_return;
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto post = [endpoint = *state->endpoint(), text = std::move(*body)] { post_batch(endpoint, text, kSendTimeout); };
    try {
        // The coroutine is suspended while the request runs, and a failure of the post is caught
        // below, so it ends here and does not reach the spawner.
        co_await runtime().run_blocking(std::move(post));
    } catch (const std::exception& e) {
        log::debug(kLogTarget, "telemetry send: {}", error_text(e));
    }
}

void spawn_telemetry_sender(std::shared_ptr<TelemetryState> state) {
    runtime().spawn(send_telemetry_batch(std::move(state)));
}

void flush_telemetry(const std::shared_ptr<TelemetryState>& state, std::chrono::milliseconds bound) {
    std::optional<std::string> body = build_batch_body(*state);
    if (!body || !state->endpoint()) return;
    // Fixed before the thread starts, so starting it counts against the bound: with 2000 ms and 50
    // ms of start-up, about 1950 ms are left for the wait.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto [sender, receiver] = make_channel<PostOutcome>(1);
    try {
        // The thread owns its endpoint, body and sender and does not touch the state, because it
        // may still run after this call has returned.
        spawn_thread("telemetry-flush",
                     [endpoint = *state->endpoint(), body = std::move(*body), bound, sender = std::move(sender)] {
                         post_telemetry_batch(endpoint, body, bound, sender);
                     });
    } catch (const std::exception& e) {
        log::debug(kLogTarget, "telemetry send: {}", error_text(e));
        return;
    }
    // Two levels of optional: the outer one is empty when no answer came in time, the inner one
    // when the post succeeded; otherwise the inner one holds the error text.
    std::optional<PostOutcome> outcome = receiver.recv_for(deadline - std::chrono::steady_clock::now());
    if (!outcome) {
        log::debug(kLogTarget, "telemetry send: timed out");
    } else if (*outcome) {
        log::debug(kLogTarget, "telemetry send: {}", **outcome);
    }
}

void flush_telemetry(std::chrono::milliseconds bound) {
    if (auto state = telemetry_state()) flush_telemetry(state, bound);
}

}  // namespace vorneth::telemetry
