/*
 * Checks the zoom stepping and the range check with tables of levels, steps and expected results.
 * Both functions depend on their arguments alone, so the cases do not affect each other. The range
 * check is tested directly and then through a step.
 */
#include "platform/shell/zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorneth::platform {
namespace {

TEST(Zoom, StepsWalkTheLevelsAndHoldAtTheEnds) {
    struct Case {
        double level;
        ZoomStep step;
        double expected;
    };
    // 1.3 is no level itself: in goes to 1.5 and out to 1.25. 0.6699999 counts as 0.67, so in
    // passes over 0.67 and gives 0.75.
    const Case cases[] = {
        {1.0, ZoomStep::in, 1.1},        {1.0, ZoomStep::out, 0.9},   {1.75, ZoomStep::in, 2.0},
        {2.0, ZoomStep::in, 2.5},        {3.0, ZoomStep::in, 3.0},    {0.5, ZoomStep::out, 0.5},
        {1.3, ZoomStep::in, 1.5},        {1.3, ZoomStep::out, 1.25},  {0.6699999, ZoomStep::in, 0.75},
        {0.6699999, ZoomStep::out, 0.5}, {2.5, ZoomStep::reset, 1.0}, {0.5, ZoomStep::reset, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(next_zoom(c.level, c.step), c.expected)
            << "level " << c.level << ", step " << static_cast<int>(c.step);
    }
}

TEST(Zoom, ALevelFromOutsideTheRangeIsTheDefault) {
    const double cases[] = {
        0.0, -1.0, 0.49, 3.01, 40.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (double level : cases) EXPECT_DOUBLE_EQ(sane_zoom(level), 1.0) << level;
    EXPECT_DOUBLE_EQ(sane_zoom(0.5), 0.5);
    EXPECT_DOUBLE_EQ(sane_zoom(2.0), 2.0);
    EXPECT_DOUBLE_EQ(next_zoom(40.0, ZoomStep::in), 1.1) << "a damaged level steps from the default";
}

}  // namespace
}  // namespace vorneth::platform
