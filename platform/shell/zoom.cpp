/*
 * Finds the next zoom level by scanning one ascending table, upwards for in and downwards for out,
 * after replacing an unusable level with the default.
 */
#include "platform/shell/zoom.h"

#include <array>
#include <cmath>

namespace vorneth::platform {
namespace {

constexpr std::array kLevels{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Two levels closer than this are one: a saved 0.67 may come back as 0.6699999.
constexpr double kSame = 0.005;

}  // namespace

double next_zoom(double level, ZoomStep step) {
    // Needed before the scan: NaN compares false with each candidate, so zooming in would end at
    // 3.0.
    level = sane_zoom(level);
    switch (step) {
        case ZoomStep::reset:
            return kDefaultZoom;
        case ZoomStep::in:
            for (double candidate : kLevels)
                if (candidate > level + kSame) return candidate;
            return kLevels.back();
        case ZoomStep::out:
            for (auto it = kLevels.rbegin(); it != kLevels.rend(); ++it)
                if (*it < level - kSame) return *it;
            return kLevels.front();
    }
    return kDefaultZoom;
}

double sane_zoom(double level) {
    // NaN would pass both range comparisons, hence isfinite().
    if (!std::isfinite(level) || level < kMinZoom || level > kMaxZoom) return kDefaultZoom;
    return level;
}

}  // namespace vorneth::platform
