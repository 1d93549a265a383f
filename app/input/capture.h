#pragma once
// The microphone's capture callbacks, on the audio layer's capture thread: mix each packet to
// mono, convert complete blocks of 1024 frames to 16 kHz, and send one packet's output to the
// "mic" thread as one message. They touch nothing but the channel.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/input/mic.h"
#include "core/resampler.h"

namespace vorneth::mic {

inline constexpr std::uint32_t kMicRate = 16000;
inline constexpr std::size_t kCaptureBlock = 1024;

class CaptureState {
public:
    // `backlog` counts the samples sent and not yet taken by the "mic" thread.
    CaptureState(Sender<MicMessage> commands, std::uint32_t device_rate, std::uint16_t channels,
                 std::shared_ptr<std::atomic<std::int64_t>> backlog);

    void on_packet(std::span<const float> interleaved);

private:
    Sender<MicMessage> commands_;
    Resampler converter_;
    std::vector<float> pending_;
    std::vector<float> converted_;
    std::uint16_t channels_;
    std::shared_ptr<std::atomic<std::int64_t>> backlog_;
};

}  // namespace vorneth::mic
