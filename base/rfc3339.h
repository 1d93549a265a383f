#pragma once
// RFC 3339 date-times. Written in UTC with the offset "+00:00" and a fraction of the second only
// when it is not zero (3, 6 or 9 digits, the fewest that show it exactly), so that stored times
// order correctly as plain text.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorneth {

// "2026-12-17T10:18:45+00:00", "2026-12-17T10:18:45.120+00:00".
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t" or a blank may stand for "T" and "z" for
// "Z"; a second of 60 is a leap second (read as the next minute's start). nullopt for anything
// else, including times the clock cannot hold (before 1678 or after 2261).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace vorneth
