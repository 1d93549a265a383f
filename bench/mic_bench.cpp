// The microphone path on one core: the capture callback (mix to mono, convert to 16 kHz, hand to
// the ring) and the streaming step with the installed model, against real time; and the heap calls
// the capture callback makes once started (none is the goal).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "app/input/capture.h"
#include "base/tests/support/temp_dir.h"
#include "stretch/tests/heap_counter.h"
#include "transcribe/listen.h"

namespace {

using namespace vorneth;

constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::size_t kPacketFrames = 480;  // 10 ms
constexpr std::size_t kChannels = 2;

std::vector<float> stereo_packet(std::size_t index) {
    std::vector<float> packet(kPacketFrames * kChannels);
    for (std::size_t f = 0; f < kPacketFrames; ++f) {
        const double t = static_cast<double>(index * kPacketFrames + f) / kDeviceRate;
        const float s = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 261.63 * t));
        packet[f * 2] = s;
        packet[f * 2 + 1] = s;
    }
    return packet;
}

// Real-time factor: seconds of audio per second of work, capture and model together.
void BM_MicPath(benchmark::State& state) {
    auto ring = std::make_shared<mic::SampleRing>(5 * mic::kMicRate);
    mic::CaptureState capture(ring, kDeviceRate, kChannels);
    StreamingState model = open_streaming(testing::resources_dir() / "models");
    const std::size_t packets = 1000;  // 10 s
    std::vector<std::vector<float>> input;
    for (std::size_t i = 0; i < packets; ++i) input.push_back(stereo_packet(i));
    std::vector<float> samples;
    for (auto _ : state) {
        for (std::size_t i = 0; i < packets; ++i) {
            capture.on_packet(input[i]);
            if (i % 4 == 3) {  // the mic thread wakes every few packets
                ring->take(samples);
                benchmark::DoNotOptimize(streaming_step(model, samples));
            }
        }
    }
    state.counters["realtime_x"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MicPath)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap calls of the capture callback over 10 s of packets, after the first second.
void BM_CaptureHeapCalls(benchmark::State& state) {
    auto ring = std::make_shared<mic::SampleRing>(5 * mic::kMicRate);
    mic::CaptureState capture(ring, kDeviceRate, kChannels);
    std::vector<std::vector<float>> input;
    for (std::size_t i = 0; i < 1100; ++i) input.push_back(stereo_packet(i));
    for (std::size_t i = 0; i < 100; ++i) capture.on_packet(input[i]);
    long calls = 0;
    for (auto _ : state) {
        calls = testing::count_heap_calls([&] {
            for (std::size_t i = 100; i < input.size(); ++i) capture.on_packet(input[i]);
        });
    }
    state.counters["heap_calls"] = static_cast<double>(calls);
    state.counters["counted"] = testing::kHeapCallsCounted ? 1 : 0;
}
BENCHMARK(BM_CaptureHeapCalls)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
