// The recording's renderer runs in the audio callback: once made on the "player" thread it must
// not touch the heap, whatever the clock, the speed, the seeks or the track do.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "core/player/recording.h"
#include "stretch/tests/heap_counter.h"

namespace vorneth {
namespace {

std::shared_ptr<const BackingTrack> tone_track(std::uint32_t rate, double seconds) {
    auto track = std::make_shared<BackingTrack>();
    track->rate = rate;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < frames; ++i) {
        const double x = std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate);
        track->left.push_back(static_cast<std::int16_t>(x * 16000));
        track->right.push_back(static_cast<std::int16_t>(x * 8000));
    }
    return track;
}

TEST(RecordingAllocationTest, RenderingNeverTouchesTheHeap) {
    if (!testing::kHeapCallsCounted) GTEST_SKIP() << "the sanitizer owns the allocator";

    constexpr std::uint32_t kRate = 48000;
    constexpr std::size_t kPeriod = 480;
    const std::unique_ptr<RecordingRenderer> renderer = make_stretched_recording(kRate);
    const auto first = tone_track(44100, 3.0);
    const auto second = tone_track(48000, 3.0);
    std::vector<float> left(kPeriod);
    std::vector<float> right(kPeriod);
    std::uint64_t last_seek_count = 0;
    RecordingPeriod period{.offset_ms = 500,
                           .last_seek_count = &last_seek_count,
                           .track = first,
                           .rate = kRate,
                           .left = left,
                           .right = right};

    const long calls = testing::count_heap_calls([&] {
        // From before the recording starts, through speed changes, seeks and a new track.
        for (int step = 0; step < 300; ++step) {
            if (step == 100) period.speed = 0.5;
            if (step == 150) ++period.seek_count;
            if (step == 200) period.speed = 2.0;
            if (step == 250) period.track = second;  // the last reference stays with `second`
            period.start_ms = period.end_ms;
            period.end_ms += 10.0 * period.speed;
            renderer->render(period);
        }
    });
    EXPECT_EQ(calls, 0);
    EXPECT_NE(left, std::vector<float>(kPeriod, 0.0f));
}

}  // namespace
}  // namespace vorneth
