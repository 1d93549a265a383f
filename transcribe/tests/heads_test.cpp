#include "transcribe/heads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vorneth {
namespace {

TEST(Heads, RefineShiftIsTheMeanOfAnExponentialDensity) {
    struct Case {
        float lambda;
        double expected;
    };
    const std::vector<Case> cases = {
        {0.0f, 0.0},
        {0.003f, 0.0},  // p within (0.499, 0.501]: the limit
        {2.0f, 0.15809862904006566},
        {-2.0f, -0.15809862904006566},
        {60.0f, 0.5},                         // p rounds to 1: 0.5 / 0.99, clamped
        {-60.0f, (1.0 / 60.0 - 0.5) / 0.99},  // p is tiny but not 0: -0.5 + 1/60, stretched
        {-1000.0f, -0.5},                     // p is 0: clamped
    };
    for (const Case& c : cases) EXPECT_NEAR(refine_shift(c.lambda), c.expected, 1e-12) << c.lambda;
    EXPECT_EQ(refine_shift(std::numeric_limits<float>::quiet_NaN()), -0.5);
}

TEST(Heads, DenseLayerWritesOnlyWhatAllSizesAllow) {
    const DenseLayer layer = make_dense_layer({1, 2, 3, 4, 5, 6}, {10, 20}, 3, 2);  // three rows, two bias values
    std::vector<float> out(4, -7.0f);
    dense_layer(layer, std::vector<float>{1.0f, 1.0f}, out);
    EXPECT_EQ(out, (std::vector<float>{13.0f, 27.0f, -7.0f, -7.0f}));
    dense_layer(layer, std::vector<float>{2.0f}, out);  // a short input sums over its length only
    EXPECT_EQ(out, (std::vector<float>{12.0f, 26.0f, -7.0f, -7.0f}));
    EXPECT_NEAR(gelu(1.0f), 0.8413447f, 1e-6f);
    EXPECT_EQ(gelu(0.0f), 0.0f);
}

}  // namespace
}  // namespace vorneth
