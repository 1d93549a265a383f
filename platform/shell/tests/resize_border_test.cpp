#include "platform/shell/resize_border.h"

#include <gtest/gtest.h>

namespace vorneth::platform {
namespace {

using E = ResizeEdge;

TEST(ResizeEdgeAt, TheBandAlongEachEdgeGripsItAndTheCornersGripDiagonally) {
    constexpr int w = 1280;
    constexpr int h = 800;
    struct Case {
        double x, y;
        std::optional<ResizeEdge> edge;
    };
    // clang-format off
    const Case cases[] = {
        {640, 400, std::nullopt},     // the page
        {640, 0, E::north},           // the top edge's outer pixel
        {640, 4.9, E::north},         // its inner pixel
        {640, 5, std::nullopt},       // just inside the band
        {640, 799, E::south},
        {640, 795, E::south},
        {640, 794.9, std::nullopt},
        {0, 400, E::west},
        {1279, 400, E::east},
        {1275, 400, E::east},
        {0, 0, E::north_west},        // the corner pixel
        {11, 2, E::north_west},       // along the top edge, near the corner
        {2, 11, E::north_west},       // along the left edge, near the corner
        {12, 2, E::north},            // along the top edge, past the corner
        {2, 12, E::west},             // along the left edge, past the corner
        {1279, 0, E::north_east},
        {1268, 3, E::north_east},
        {0, 799, E::south_west},
        {1279, 799, E::south_east},
        {1277, 790, E::south_east},
        {8, 8, std::nullopt},         // near the corner, but not in the band
        {-1, 400, std::nullopt},      // outside the window
        {1280, 400, std::nullopt},
        {640, 800, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(resize_edge_at(c.x, c.y, w, h), c.edge) << c.x << "," << c.y;
    }
}

}  // namespace
}  // namespace vorneth::platform
