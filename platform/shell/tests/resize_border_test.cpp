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
    const Case cases[] = {
        {640, 400, std::nullopt},  // the page
        {640, 0, E::north},         {640, 4.9, E::north},
        {640, 5, std::nullopt},  // just inside the band
        {640, 799, E::south},       {640, 795, E::south},
        {640, 794.9, std::nullopt}, {0, 400, E::west},
        {1279, 400, E::east},       {1275, 400, E::east},
        {0, 0, E::north_west},      {11, 2, E::north_west},  // along the top, near the corner
        {2, 11, E::north_west},     {12, 2, E::north},
        {2, 12, E::west},           {1279, 0, E::north_east},
        {1268, 3, E::north_east},   {0, 799, E::south_west},
        {1279, 799, E::south_east}, {1277, 790, E::south_east},
        {8, 8, std::nullopt},  // near the corner, but not in the band
        {-1, 400, std::nullopt},    {1280, 400, std::nullopt},
        {640, 800, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resize_edge_at(c.x, c.y, w, h), c.edge) << c.x << "," << c.y;
    }
}

}  // namespace
}  // namespace vorneth::platform
