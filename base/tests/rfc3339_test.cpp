/*
 * Checks the conversion between system_clock times and RFC 3339 text in both directions. Most
 * cases are given as a distance from one base instant, so a table row shows just what differs. The
 * last test joins the two directions and also compares the texts themselves.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace vorneth {
namespace {

using namespace std::chrono;

// 2026-12-17T10:18:45 UTC.
const system_clock::time_point kBase = sys_days(year(2026) / December / 17) + hours(10) + minutes(18) + seconds(45);

// The fraction is left out when zero and otherwise takes three, six or nine digits, whichever is
// the fewest that lose nothing: 123450 microseconds need six, so the final zero stays.
TEST(Rfc3339, FormatsUtcWithTheFewestFractionDigits) {
    struct Case {
        system_clock::duration after;
        const char* text;
    };
    const Case cases[] = {
        {nanoseconds(0), "2026-12-17T10:18:45+00:00"},
        {milliseconds(120), "2026-12-17T10:18:45.120+00:00"},
        {microseconds(1), "2026-12-17T10:18:45.000001+00:00"},
        {microseconds(123450), "2026-12-17T10:18:45.123450+00:00"},
        {nanoseconds(7), "2026-12-17T10:18:45.000000007+00:00"},
        {hours(14) - seconds(1), "2026-12-18T00:18:44+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(kBase + c.after), c.text);
    EXPECT_EQ(format_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
    // Before 1970 the count is negative, so the second must be rounded down: -1 ms is second 59 of
    // the previous minute plus .999.
    EXPECT_EQ(format_rfc3339(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59.999+00:00");
    EXPECT_EQ(format_rfc3339(sys_days(year(2024) / February / 29)), "2024-02-29T00:00:00+00:00");
}

// The offset is subtracted to reach UTC: 12:48:45+02:30 is 10:18:45. Digits after the ninth are
// cut off, and second 60 runs into the next minute, 15 seconds after the base's 45.
TEST(Rfc3339, ParsesTheFormsOfTheStandard) {
    struct Case {
        const char* text;
        system_clock::duration after_base;
    };
    const Case cases[] = {
        {"2026-12-17T10:18:45+00:00", {}},
        {"2026-12-17T10:18:45Z", {}},
        {"2026-12-17t10:18:45z", {}},
        {"2026-12-17 10:18:45Z", {}},
        {"2026-12-17T10:18:45.5Z", milliseconds(500)},
        {"2026-12-17T10:18:45.1234567891Z", nanoseconds(123456789)},
        {"2026-12-17T12:48:45+02:30", {}},
        {"2026-12-17T05:18:45-05:00", {}},
        {"2026-12-17T10:18:60Z", seconds(15)},  // leap second
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, kBase + c.after_base);
    }
}

// The year 1600 is well formed but lies outside a 64-bit count of nanoseconds around 1970, which
// reaches back only to 1677.
TEST(Rfc3339, RefusesAnythingElse) {
    const char* cases[] = {
        "",
        "2026-12-17",
        "2026-12-17T10:18",
        "2026-12-17T10:18:45",
        "2026-12-17T10:18:45+0000",
        "2026-12-17T10:18:45+00",
        "2026-12-17T10:18:45.Z",
        "2026-12-17T10:18:45Z ",
        "2026-12-17X10:18:45Z",
        "2026-13-01T00:00:00Z",
        "2026-02-29T00:00:00Z",
        "2026-12-17T24:00:00Z",
        "2026-12-17T10:60:00Z",
        "2026-12-17T10:18:61Z",
        "2026-12-17T10:18:45+24:00",
        "26-12-17T10:18:45Z",
        "1600-01-01T00:00:00Z",
        "not a time at all, really",
    };
    for (const char* text : cases) EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
}

TEST(Rfc3339, RoundTripsAndOrdersAsText) {
    auto earlier = kBase + milliseconds(5);
    auto later = kBase + seconds(1);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(earlier)), earlier);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(kBase + nanoseconds(42))), kBase + nanoseconds(42));
    // The texts first differ at second 45 against 46, so the differing fraction lengths do not
    // disturb the order.
    EXPECT_LT(format_rfc3339(earlier), format_rfc3339(later));
}

}  // namespace
}  // namespace vorneth
