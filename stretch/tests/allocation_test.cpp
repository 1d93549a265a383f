// The engine must not touch the heap once created: it runs inside the audio callback.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "stretch/stretcher.h"
#include "stretch/tests/heap_counter.h"

namespace vorneth {
namespace {

// The stretcher, the signals and the output buffers are all created before counting starts, so the
// heap use of their constructors is not counted.
TEST(StretchAllocationTest, ProcessSeekAndResetNeverTouchTheHeap) {
    // Without the counting forwarders the count would stay 0 and the final check would pass
    // without testing anything.
    if (!testing::kHeapCallsCounted) GTEST_SKIP() << "the sanitizer owns the allocator";

    constexpr std::uint32_t kRate = 48000;
    constexpr std::size_t kPeriod = 480;
    Stretcher stretcher(2, kRate);
    // 20 periods are 9600 frames, enough for the longest read below, the last seek over the whole
    // buffer.
    std::vector<float> left(20 * kPeriod);
    std::vector<float> right(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 330.0 * static_cast<double>(i) / kRate));
        right[i] = 0.5f * left[i];
    }
    const std::vector<float> silence(left.size(), 0.0f);
    std::vector<float> out_left(kPeriod);
    std::vector<float> out_right(kPeriod);
    const std::array<std::span<float>, 2> outs{std::span<float>(out_left), std::span<float>(out_right)};
    const auto slices = [](const std::vector<float>& a, const std::vector<float>& b, std::size_t n) {
        return std::array<std::span<const float>, 2>{std::span<const float>(a.data(), n),
                                                     std::span<const float>(b.data(), n)};
    };

    const long calls = testing::count_heap_calls([&] {
        for (const double rate : {1.0, 0.25, 0.5, 2.0, 0.1}) {
            stretcher.reset();
            stretcher.seek(slices(left, right, static_cast<std::size_t>(stretcher.input_latency())), rate);
            for (int period = 0; period < 40; ++period) {
                // Input frames per 480-frame output period: 480, 120, 240, 960 and 48 for the five
                // rates. Every call rereads the buffer from its start; the jumps this causes do
                // not matter, as only heap calls are checked.
                const auto n = static_cast<std::size_t>(std::lround(rate * kPeriod));
                stretcher.process(slices(left, right, n), outs);
            }
        }
        // Long silence switches to the bypass; seeking mid-stream without a reset.
        for (int period = 0; period < 40; ++period) stretcher.process(slices(silence, silence, kPeriod), outs);
        // The 40 silent periods make 19200 frames, more than two blocks of 5760 at this sample
        // rate.
        stretcher.seek(slices(left, right, left.size()), 0.75);
        stretcher.process(slices(left, right, 3 * kPeriod / 4), outs);
    });
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vorneth
