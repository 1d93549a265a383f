#pragma once
// Conversions and sums that saturate at the target's range (NaN maps to 0) instead of the
// undefined behaviour of a plain cast or an overflowing addition.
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

template <std::signed_integral T>
constexpr T saturating_add(T a, T b) {
    T sum{};
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

}  // namespace vorneth
