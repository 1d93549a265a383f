#pragma once
// The program's icon as the window shows it, drawn from vorneth.svg when the program is built.
#include <cstdint>
#include <span>

namespace vorneth::resources {

inline constexpr int kWindowIconSize = 32;

// kWindowIconSize × kWindowIconSize pixels of 8-bit RGBA, rows top to bottom, alpha not
// premultiplied.
std::span<const std::uint8_t> window_icon();

}  // namespace vorneth::resources
