/*
 * Converts between clock time points and RFC 3339 text. The reading side is a chain of small steps
 * that share one position: each takes its piece and moves the position on, or fails, and the first
 * failure ends the parse. Ranges are checked only after the whole text has matched the grammar,
 * and the offset is applied last to reach UTC.
 */
#include "base/rfc3339.h"

#include <fmt/format.h>

namespace vorneth {

namespace {

using namespace std::chrono;

// 120,000,000 ns gives ".120", 120,500,000 ns gives ".120500", and zero gives no point at all.
std::string fraction_text(nanoseconds fraction) {
    auto ns = fraction.count();
    if (ns == 0) return "";
    if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
    if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
    return fmt::format(".{:09}", ns);
}

// Reads fixed-width digits at `pos`, advancing it; nullopt when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Takes one character out of `choices` and moves `pos` only on a match, so a caller can also use
// it to probe for an optional part.
bool expect(std::string_view text, std::size_t& pos, std::string_view choices) {
    if (pos >= text.size() || choices.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

// The fraction of a second after the point, truncated to nanoseconds.
std::optional<nanoseconds> read_fraction(std::string_view text, std::size_t& pos) {
    std::size_t start = pos;
    std::int64_t ns = 0;
    // The first digit counts tenths of a second, so "12" gives 100,000,000 + 20,000,000 ns. After
    // nine digits the scale is 0, and further digits are consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        ns += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
    }
    if (pos == start) return std::nullopt;
    return nanoseconds(ns);
}

// The offset east of UTC.
std::optional<minutes> read_offset(std::string_view text, std::size_t& pos) {
    if (expect(text, pos, "Zz")) return minutes(0);
    if (pos >= text.size()) return std::nullopt;
    // Characters other than a sign also give 1 here; the next line refuses them.
    int sign = text[pos] == '-' ? -1 : 1;
    if (!expect(text, pos, "+-")) return std::nullopt;
    auto hours = digits(text, pos, 2);
    if (!hours || *hours > 23 || !expect(text, pos, ":")) return std::nullopt;
    auto mins = digits(text, pos, 2);
    if (!mins || *mins > 59) return std::nullopt;
    return minutes(sign * (*hours * 60 + *mins));
}

}  // namespace

std::string format_rfc3339(system_clock::time_point time) {
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss clock{floor<nanoseconds>(time - day)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), fraction_text(clock.subseconds()));
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
    std::size_t pos = 0;
    auto y = digits(text, pos, 4);
    if (!y || !expect(text, pos, "-")) return std::nullopt;
    auto mo = digits(text, pos, 2);
    if (!mo || !expect(text, pos, "-")) return std::nullopt;
    auto d = digits(text, pos, 2);
    if (!d || !expect(text, pos, "Tt ")) return std::nullopt;
    auto h = digits(text, pos, 2);
    if (!h || !expect(text, pos, ":")) return std::nullopt;
    auto mi = digits(text, pos, 2);
    if (!mi || !expect(text, pos, ":")) return std::nullopt;
    auto s = digits(text, pos, 2);
    if (!s) return std::nullopt;
    nanoseconds fraction{0};
    if (expect(text, pos, ".")) {
        auto read = read_fraction(text, pos);
        if (!read) return std::nullopt;
        fraction = *read;
    }
    auto offset = read_offset(text, pos);
    // Text left over after the offset makes the whole input invalid.
    if (!offset || pos != text.size()) return std::nullopt;

    year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // ok() knows month lengths and leap years, so February 30 is refused here although its digits
    // parse.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    // Stay inside what nanosecond time points hold.
    if (*y < 1678 || *y > 2261) return std::nullopt;
    // A second of 60 carries into the next minute through the sum. The year bounds leave months of
    // room at both ends of the range, so an offset of less than a day cannot overflow it.
    auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
    // The offset counts east of UTC and is therefore subtracted: 10:00-05:30 has the offset -330
    // minutes and becomes 15:30 UTC.
    return time_point_cast<system_clock::duration>(local - *offset);
}

}  // namespace vorneth
