/*
 * Checks how events are built and queued. The building tests pass fixed settings and a fixed time,
 * so whole texts and day counts can be compared exactly; the queueing tests make a state in a
 * temporary folder and take its queue back out. The last test looks at the process-wide state and
 * needs a process in which none has been published.
 */
#include "app/telemetry/capture.h"

#include <gtest/gtest.h>

#include "app/runtime/version.h"
#include "app/telemetry/tests/telemetry_fixture.h"

namespace vorneth::telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

// From this install time to kNow are 31 + 28 + 1 days and 12 hours, which the first test expects
// as an age of 60.
const TelemetrySettings kSettings{"0b7f4c52-51a8-4c43-9a3e-2f5d2c6a9e11", "2026-01-01T00:00:00+00:00", true};
// 2026-03-02T12:00:00.5Z
const std::chrono::system_clock::time_point kNow = std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + 12h + 500ms;

TEST(CaptureTest, EventKeysInByteOrderWithCommonPropertiesFirstOverridden) {
    json event = build_event("song_loaded", kSettings,
                             {{"version", "9.9.9"}, {"$set", {{"b", 1}, {"a", 2}}}, {"songs", 3}}, kNow);
    // Keys are compared in sorted order, so "$set", given as b then a, comes out as a then b.
    // "version" shows the caller's value while "$lib_version" keeps the app's.
    EXPECT_EQ(event.dump(),
              R"({"distinct_id":"0b7f4c52-51a8-4c43-9a3e-2f5d2c6a9e11","event":"song_loaded",)"
              R"("properties":{"$lib":"vorneth-app","$lib_version":")" +
                  std::string(kAppVersion) +
                  R"(","$os":"Linux","$set":{"a":2,"b":1},)"
                  R"("arch":"x86_64","build":"release","install_age_days":60,"songs":3,"version":"9.9.9"},)"
                  R"("timestamp":"2026-03-02T12:00:00.500+00:00"})");
}

TEST(CaptureTest, PropertiesThatAreNotAnObjectAddNothing) {
    const json common = build_event("x", kSettings, json::object(), kNow).at("properties");
    // An array, a number, a string and null; each must give the same result as the empty object
    // above.
    for (const json& properties : {json::array({1, 2}), json(7), json("text"), json()}) {
        SCOPED_TRACE(properties.dump());
        EXPECT_EQ(build_event("x", kSettings, properties, kNow).at("properties"), common);
    }
}

TEST(CaptureTest, InstallAgeInWholeDaysTruncatedTowardZero) {
    const std::chrono::system_clock::time_point now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 10);
    // Midnight UTC, from which the hours beside the rows are counted. 02:00 at +02:00 on 8 March
    // is midnight UTC, 48 hours back and so 2 days; 36 hours ahead is -1.5 days, cut to -1.
    const struct {
        const char* installed_at;
        std::int64_t days;
    } cases[] = {
        {"2026-03-09T01:00:00+00:00", 0},    // 23 hours ago
        {"2026-03-08T23:00:00+00:00", 1},    // 25 hours ago
        {"2026-03-08T01:00:00Z", 1},         // 47 hours ago
        {"2026-03-11T12:00:00+00:00", -1},   // 36 hours ahead
        {"2026-03-08T02:00:00+02:00", 2},    // offsets count
        {"2026-03-06t23:00:00.123456z", 3},  // lower-case separators, a fraction
        {"2026-03-06 23:59:60Z", 3},         // a blank separator, a leap second
        {"2026-03-09", 0},                   // too short
        {"yesterday at noon", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed_at);
        EXPECT_EQ(install_age_days(c.installed_at, now), c.days);
    }
}

TEST(CaptureTest, NothingIsQueuedWhileOff) {
    TempDir dir;
    auto state = testing::state_in(dir, std::nullopt, false);
    // 25 is more than kEventsForImmediateSend, so the run covers both the first-event and the
    // immediate-send limits.
    for (int i = 0; i < 25; ++i) capture_event_into(state, "app_opened", {{"n", i}});
    EXPECT_TRUE(state->take_queue().empty());
}

TEST(CaptureTest, QueuedEventCarriesInstallIdAndTime) {
    TempDir dir;
    auto state = testing::state_in(dir, std::nullopt);
    // One event stays below the immediate-send limit, so no sender takes it before the test does.
    capture_event_into(state, "app_opened", json::object());
    auto queue = state->take_queue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].at("event"), "app_opened");
    EXPECT_EQ(queue[0].at("distinct_id"), state->settings().install_id);
    EXPECT_TRUE(queue[0].at("timestamp").get<std::string>().ends_with("+00:00"));
}

TEST(CaptureTest, CaptureBeforeSetupIsIgnored) {
    capture_event("app_opened", {{"a", 1}});
    // Also shows that a capture does not create a state by itself.
    EXPECT_EQ(telemetry_state(), nullptr);
}

}  // namespace
}  // namespace vorneth::telemetry
