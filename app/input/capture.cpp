/*
 * Turns packets of varying size into fixed blocks: on_packet averages each frame's channels onto
 * the end of pending_, converts and pushes every full block, then keeps the remainder for the next
 * packet. pending_size_, not the vector's size, says how many samples are valid.
 */
#include "app/input/capture.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace vorneth::mic {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::mic";

// Room for one block's output at any input rate, with the converter's own slack.
std::size_t block_room(std::uint32_t device_rate) {
    // At 48000 Hz this is 1024 * 16000 / 48000 = 341, plus 1024, so 1365 samples. A rate of 0 is
    // taken as 1 to avoid dividing by zero.
    return kCaptureBlock * kMicRate / std::max<std::uint32_t>(device_rate, 1) + kCaptureBlock;
}

}  // namespace

CaptureState::CaptureState(std::shared_ptr<SampleRing> ring, std::uint32_t device_rate, std::uint16_t channels)
    : ring_(std::move(ring)),
      converter_(device_rate, kMicRate, 1, ResamplerPhase::minimum),
      pending_(2 * kCaptureBlock),
      converted_(block_room(device_rate)),
      channels_(std::max<std::uint16_t>(channels, 1)) {}

void CaptureState::on_packet(std::span<const float> interleaved) {
    for (std::size_t i = 0; i < interleaved.size(); i += channels_) {
        const std::size_t end = std::min(interleaved.size(), i + channels_);
        float sum = 0.0f;
        for (std::size_t j = i; j < end; ++j) sum += interleaved[j];
        // Only a packet larger than the buffer grows it.
        if (pending_size_ == pending_.size()) pending_.resize(pending_.size() * 2);
        pending_[pending_size_++] = sum / static_cast<float>(channels_);
    }

    std::size_t taken = 0;
    while (pending_size_ - taken >= kCaptureBlock) {
        const float* in = pending_.data() + taken;
        float* out = converted_.data();
        // Advanced before the conversion, so a block that throws is skipped and not tried again.
        taken += kCaptureBlock;
        try {
            const std::size_t produced = converter_.process(&in, kCaptureBlock, &out, converted_.size());
            dropped_.fetch_add(ring_->push(std::span<const float>(converted_.data(), produced)),
                               std::memory_order_relaxed);
        } catch (const std::exception& error) {
            // One block of sound is lost; the stream goes on.
            log::debug(kTarget, "mic: block dropped: {}", error.what());
        }
    }
    // With 2500 samples pending, two blocks use 2048 and the last 452 move to the front.
    std::memmove(pending_.data(), pending_.data() + taken, (pending_size_ - taken) * sizeof(float));
    pending_size_ -= taken;
}

}  // namespace vorneth::mic
