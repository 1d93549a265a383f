#pragma once
// The microphone's capture callback, on the audio layer's capture thread: mixes each packet to
// mono, converts complete blocks of 1024 frames to 16 kHz and hands them to the "mic" thread
// through the sample ring. After its buffers are made it never allocates.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/input/sample_ring.h"
#include "core/resampler.h"

namespace vorneth::mic {

inline constexpr std::uint32_t kMicRate = 16000;
inline constexpr std::size_t kCaptureBlock = 1024;

class CaptureState {
public:
    CaptureState(std::shared_ptr<SampleRing> ring, std::uint32_t device_rate, std::uint16_t channels);

    void on_packet(std::span<const float> interleaved);
    // Samples the ring dropped because the model was behind.
    std::size_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<SampleRing> ring_;
    Resampler converter_;
    std::vector<float> pending_;
    std::size_t pending_size_ = 0;
    std::vector<float> converted_;
    std::uint16_t channels_;
    std::atomic<std::size_t> dropped_{0};
};

}  // namespace vorneth::mic
