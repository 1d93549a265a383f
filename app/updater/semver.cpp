/*
 * Turns version text into three numbers and two identifier lists, and orders such versions.
 * Parsing peels the text from its end: what follows the first "+", then what follows the first
 * "-", and the rest must be exactly three numbers. Any bad piece gives nullopt, so no half-filled
 * version gets out. Comparing runs from the major number down and stops at the first difference.
 */
#include "app/updater/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace vorneth {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Refuses "" and "01" but takes "0". A number past 64 bits, such as 18446744073709551616, makes
// from_chars report an error and is refused instead of wrapping.
std::optional<std::uint64_t> read_number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Gives at least one part and keeps empty ones, so the "" after the dash in "1.2.3-" reaches
// is_identifier and is refused. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers; a shorter list ranks
// below a longer one it begins.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool a_numeric = is_digits(a[i]);
        const bool b_numeric = is_digits(b[i]);
        if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
        // Pre-release numbers carry no leading zeros, so more digits means a larger number: 9
        // ranks below 10 without a conversion that could overflow.
        if (a_numeric && a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::string SemVer::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) out += "-" + fmt::format("{}", fmt::join(pre_release, "."));
    if (!build.empty()) out += "+" + fmt::format("{}", fmt::join(build, "."));
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The build part must go first, because it may hold a dash itself: "1.2.3+a-b" has no
    // pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.')) {
            if (!is_identifier(part)) return std::nullopt;
            version.build.emplace_back(part);
        }
        text = text.substr(0, plus);
    }
    // Only the first dash separates; "1.0.0-rc-1" has the single identifier "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto numbers = split(text, '.');
    if (numbers.size() != 3) return std::nullopt;
    auto major = read_number(numbers[0]);
    auto minor = read_number(numbers[1]);
    auto patch = read_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (int c = compare_numbers(a.major, b.major)) return c;
    if (int c = compare_numbers(a.minor, b.minor)) return c;
    if (int c = compare_numbers(a.patch, b.patch)) return c;
    // A release ranks above its own pre-releases: 1.5.0-rc.1 is below 1.5.0.
    if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre_release, b.pre_release)) return c;
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

}  // namespace vorneth
