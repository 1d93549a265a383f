#pragma once
// Float-to-integer conversions that saturate at the target's range and map NaN to 0,
// instead of the undefined behaviour of a plain cast.
#include <cmath>
#include <concepts>
#include <limits>

namespace vorneth {

template <std::integral To, std::floating_point From>
constexpr To saturate_cast(From value) {
    if (std::isnan(value)) return 0;
    constexpr auto lo = std::numeric_limits<To>::min();
    constexpr auto hi = std::numeric_limits<To>::max();
    if (value <= static_cast<From>(lo)) return lo;
    if (value >= static_cast<From>(hi)) return hi;
    return static_cast<To>(value);
}

}  // namespace vorneth
