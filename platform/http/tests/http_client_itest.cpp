/*
 * Runs the client against a local server whose answers are chosen by path in route. The tests
 * cover redirects, limits, refused schemes, stalls and error statuses, and mostly compare the
 * message of the error thrown.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/tests/support/loopback_server.h"
#include "base/tests/support/temp_dir.h"
#include "platform/http/http_client.h"

namespace vorneth::platform {
namespace {

using testing::failure_of;

using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using namespace std::chrono_literals;

LoopbackResponse route(const LoopbackRequest& r) {
    if (r.target == "/ok") return {200, "hello"};
    if (r.target == "/missing") return {404, "nope"};
    if (r.target == "/big") return {200, std::string(2048, 'x')};
    // Answers late enough to outlast both the 300 ms time-out and the one-second stall limit used
    // below.
    if (r.target == "/slow") return {200, "late", {}, 1500};
    // A redirect out of HTTP, which the client must refuse to follow.
    if (r.target == "/to-file") return {302, "", {{"Location", "file:///etc/passwd"}}};
    if (r.target == "/to-ok") return {302, "", {{"Location", "/ok"}}};
    if (r.target == "/echo") return {200, r.method + ":" + r.body};
    return {500, ""};
}

TEST(HttpClient, GetsBodiesAndFollowsHttpRedirects) {
    LoopbackServer server(route);
    EXPECT_EQ(http_get(server.url("/ok"), 5s), "hello");
    EXPECT_EQ(http_get(server.url("/to-ok"), 5s), "hello");
}

TEST(HttpClient, Failures) {
    LoopbackServer server(route);
    EXPECT_EQ(failure_of([&] { http_get(server.url("/missing"), 5s); }), "HTTP status 404");
    // The body has 2048 bytes, twice the limit given here.
    EXPECT_EQ(failure_of([&] { http_get(server.url("/big"), 5s, 1024); }), "response body larger than 1024 bytes");
    EXPECT_NE(failure_of([&] { http_get(server.url("/slow"), 300ms); }).find("Timeout"), std::string::npos);
    // Only the fact of a failure is checked here, as its wording is curl's.
    EXPECT_NE(failure_of([&] { http_get(server.url("/to-file"), 5s); }), "(no failure)");
    EXPECT_NE(failure_of([&] { http_get("file:///etc/passwd", 5s); }), "(no failure)");
}

TEST(HttpClient, PostsBodiesAndReturnsErrorStatuses) {
    LoopbackServer server(route);
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/echo");
    request.body = R"({"a":1})";
    request.headers = {{"Content-Type", "application/json"}};
    // Calls http_request directly, because http_get would throw on the 404 tested below.
    auto response = http_request(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"(POST:{"a":1})");
    // The same request is reused with its method, headers and body; only the address changes.
    request.url = server.url("/missing");
    EXPECT_EQ(http_request(request).status, 404);
}

TEST(HttpClient, HttpsOnlyRefusesPlainAddressesAndStalledTransfersAbort) {
    LoopbackServer server(route);
    HttpRequest request;
    request.url = server.url("/ok");
    request.schemes = Schemes::https_only;
    // The server speaks plain HTTP, so the scheme is refused before anything is sent.
    EXPECT_NE(failure_of([&] { http_request(request); }).find("Unsupported protocol"), std::string::npos);

    request.url = server.url("/slow");
    request.schemes = Schemes::http_and_https;
    // Zero turns the overall time-out off, so only the low-speed rule can end this transfer.
    request.timeout = 0ms;
    // Fewer than 1024 bytes per second for one second. The server sends nothing while it delays,
    // so the limit is reached before the answer comes.
    request.low_speed = LowSpeedLimit{1024, 1s};
    EXPECT_NE(failure_of([&] { http_request(request); }).find("Timeout"), std::string::npos);
}

TEST(HttpClient, KeepsTheReasonPhraseAndTypesAnOversizedBody) {
    LoopbackServer server(route);
    HttpRequest request;
    request.url = server.url("/missing");
    auto response = http_request(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.reason, "X") << "the test server's own phrase";
    request.url = server.url("/big");
    request.max_body_bytes = 100;
    // The type matters here: callers can tell an oversized body from other errors without reading
    // the message.
    EXPECT_THROW(http_request(request), BodyTooLarge);
}

}  // namespace
}  // namespace vorneth::platform
