/*
 * Drives the sending half of telemetry against a loopback HTTP server and checks what arrives, how
 * long it takes and what is logged. A typical test queues numbered events in a state, starts a
 * send through `run` or `flush_telemetry`, then reads the requests the server recorded. The
 * numbers in the event names carry the order, so comparing a batch with `numbered` shows both
 * which events it held and that they stayed in sequence.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "app/runtime/runtime.h"
#include "app/telemetry/capture.h"
#include "app/telemetry/send.h"
#include "app/telemetry/tests/telemetry_fixture.h"

namespace vorneth::telemetry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::batch_event_names;
using testing::logged_text;
using testing::loopback_endpoint;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::TempDir;
using testing::wait_for_requests;

// The handler copies both numbers because the returned server calls it after this function has
// ended.
LoopbackServer answering(int status, int delay_ms = 0) {
    return LoopbackServer([=](const LoopbackRequest&) {
        LoopbackResponse response;
        response.status = status;
        response.delay_ms = delay_ms;
        return response;
    });
}

// Blocks the test thread until the coroutine has finished on the runtime's io context. `get()`
// rethrows an exception that left the task, so a send that throws fails the test.
void run(asio::awaitable<void> task) { asio::co_spawn(runtime().io(), std::move(task), asio::use_future).get(); }

// `to` is exclusive: 0 and 3 capture event_0 to event_2. Tests that start the send themselves stay
// below twenty waiting events, the count at which capturing starts one.
void capture_numbered(const std::shared_ptr<TelemetryState>& state, int from, int to) {
    for (int i = from; i < to; ++i) capture_event_into(state, fmt::format("event_{}", i), json::object());
}

std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i) names.push_back(fmt::format("event_{}", i));
    return names;
}

class SendTest : public ::testing::Test {
protected:
    // The log is shared by the whole test program, so the tests look for a piece of text in it and
    // never compare it as a whole.
    void SetUp() override { testing::start_test_log(); }
    TempDir dir_;
};

TEST_F(SendTest, BatchBodyTakesTheWholeQueueOldestFirst) {
    auto state = testing::state_in(dir_, TelemetryEndpoint{"http://127.0.0.1:9/batch/", testing::kTestKey});
    // An empty queue gives no body at all, not a body with an empty batch.
    EXPECT_EQ(build_batch_body(*state), std::nullopt);

    for (int i = 0; i < 19; ++i) state->enqueue(json{{"event", fmt::format("event_{}", i)}});
    auto body = build_batch_body(*state);

    ASSERT_TRUE(body);
    json parsed = json::parse(*body);
    // The first 11 characters run up to and including the colon, so a space after the brace or
    // `batch` coming first would fail here.
    EXPECT_EQ(body->substr(0, 11), R"({"api_key":)") << "compact, keys in byte order";
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed.at("api_key"), testing::kTestKey);
    EXPECT_EQ(parsed.at("batch").size(), 19u);
    EXPECT_EQ(parsed.at("batch").front().at("event"), "event_0");
    EXPECT_EQ(parsed.at("batch").back().at("event"), "event_18");
    // Building the body already took the events out of the queue.
    EXPECT_TRUE(state->take_queue().empty());
}

TEST_F(SendTest, SendPostsJsonBatchToTheEndpoint) {
    auto server = answering(200);
    auto state = testing::state_in(dir_, loopback_endpoint(server));
    capture_numbered(state, 0, 3);

    // Returns after the request is over, so the server's list can be read without polling.
    run(send_telemetry_batch(state));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/batch/");
    EXPECT_NE(requests[0].headers.find("content-type: application/json"), std::string::npos) << requests[0].headers;
    EXPECT_EQ(json::parse(requests[0].body).at("api_key"), testing::kTestKey);
    EXPECT_EQ(batch_event_names(requests[0]), numbered(0, 3)) << requests[0].body;
}

TEST_F(SendTest, ErrorAnswerIsLoggedAndItsEventsAreNotSentAgain) {
    auto server = answering(500);
    auto state = testing::state_in(dir_, loopback_endpoint(server));
    capture_numbered(state, 0, 2);
    run(send_telemetry_batch(state));
    // Had the refused batch gone back into the queue, the second request would hold event_0 to
    // event_2 instead of event_2 alone.
    capture_numbered(state, 2, 3);
    run(send_telemetry_batch(state));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(batch_event_names(requests[0]), numbered(0, 2));
    EXPECT_EQ(batch_event_names(requests[1]), numbered(2, 3));
    EXPECT_NE(logged_text().find("telemetry send: HTTP status 500"), std::string::npos);
}

TEST_F(SendTest, StalledServerIsCutOffByTheWholeRequestTimeOut) {
    // The delay must stay longer than `kSendTimeout`; otherwise the answer would arrive first and
    // there would be no failure to log.
    auto server = answering(200, 5500);
    auto state = testing::state_in(dir_, loopback_endpoint(server));
    capture_numbered(state, 0, 1);

    const auto start = std::chrono::steady_clock::now();
    run(send_telemetry_batch(state));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // The small margin below allows for timer rounding, the larger one above for a busy machine.
    EXPECT_GE(elapsed, kSendTimeout - 100ms);
    EXPECT_LT(elapsed, kSendTimeout + 1500ms);
    EXPECT_NE(logged_text().find("telemetry send: request to " + loopback_endpoint(server).batch_url + " failed"),
              std::string::npos);
}

TEST_F(SendTest, FlushWaitsAtMostItsBound) {
    // The answer takes twice the flush's bound, so returning before 2000 ms shows that the flush
    // did not wait for it.
    auto server = answering(200, 2000);
    auto state = testing::state_in(dir_, loopback_endpoint(server));
    capture_numbered(state, 0, 1);

    const auto start = std::chrono::steady_clock::now();
    flush_telemetry(state, 1000ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_GE(elapsed, 950ms);
    EXPECT_LT(elapsed, 2000ms);
    // The request's own time-out equals the bound, so on a loaded machine its failure may
    // reach the waiter just before the wait gives up.
    const std::string log = logged_text();
    EXPECT_TRUE(log.find("telemetry send: timed out") != std::string::npos ||
                log.find("telemetry send: request to " + loopback_endpoint(server).batch_url) != std::string::npos)
        << log;
    // Giving up on the answer does not mean the events stayed behind: the request had reached the
    // server.
    EXPECT_EQ(wait_for_requests(server, 1).size(), 1u);
}

TEST_F(SendTest, FlushDeliversAndReturnsAtOnceWhenQueueIsEmpty) {
    auto server = answering(204);
    auto state = testing::state_in(dir_, loopback_endpoint(server));

    // With nothing queued the flush returns long before its 3000 ms bound and sends nothing, which
    // the count of exactly one request further down confirms.
    const auto start = std::chrono::steady_clock::now();
    flush_telemetry(state, 3000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

    capture_numbered(state, 0, 2);
    flush_telemetry(state, 3000ms);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(batch_event_names(requests[0]), numbered(0, 2));
}

TEST_F(SendTest, TwentyWaitingEventsSendAtOnce) {
    auto server = answering(200);
    auto state = testing::state_in(dir_, loopback_endpoint(server));

    // A send takes the whole queue, so one started by the first 19 events would leave them out of
    // the batch that the twentieth starts.
    capture_numbered(state, 0, 19);
    // Adds one event, event_19. The send it sets off runs in the background with nothing here to
    // await, hence the polling below.
    capture_numbered(state, 19, 20);
    auto requests = wait_for_requests(server, 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(batch_event_names(requests[0]), numbered(0, 20));
    flush_telemetry(state, 3000ms);
    EXPECT_EQ(server.requests().size(), 1u) << "nothing was left for a second send";
}

TEST_F(SendTest, WithoutEndpointNothingLeavesAndTheQueueEmpties) {
    auto state = testing::state_in(dir_, std::nullopt);
    // 25 events pass the twenty that start a send, so both that path and the flush run without an
    // endpoint.
    capture_numbered(state, 0, 25);
    flush_telemetry(state, 1000ms);
    // Without an endpoint the events are dropped, so the queue cannot keep growing.
    EXPECT_TRUE(state->take_queue().empty());
}

}  // namespace
}  // namespace vorneth::telemetry
