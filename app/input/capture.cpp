#include "app/input/capture.h"

#include <algorithm>

#include "base/log.h"

namespace vorneth::mic {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::mic";

// Room for one block's output at any input rate, with the converter's own slack.
std::size_t block_room(std::uint32_t device_rate) {
    return kCaptureBlock * kMicRate / std::max<std::uint32_t>(device_rate, 1) + kCaptureBlock;
}

}  // namespace

CaptureState::CaptureState(Sender<MicMessage> commands, std::uint32_t device_rate, std::uint16_t channels,
                           std::shared_ptr<std::atomic<std::int64_t>> backlog)
    : commands_(std::move(commands)),
      converter_(device_rate, kMicRate, 1, ResamplerPhase::minimum),
      converted_(block_room(device_rate)),
      channels_(std::max<std::uint16_t>(channels, 1)),
      backlog_(std::move(backlog)) {
    pending_.reserve(2 * kCaptureBlock);
}

void CaptureState::on_packet(std::span<const float> interleaved) {
    for (std::size_t i = 0; i < interleaved.size(); i += channels_) {
        const std::size_t end = std::min(interleaved.size(), i + channels_);
        float sum = 0.0f;
        for (std::size_t j = i; j < end; ++j) sum += interleaved[j];
        pending_.push_back(sum / static_cast<float>(channels_));
    }

    std::vector<float> outgoing;
    std::size_t taken = 0;
    while (pending_.size() - taken >= kCaptureBlock) {
        const float* in = pending_.data() + taken;
        float* out = converted_.data();
        taken += kCaptureBlock;
        try {
            const std::size_t produced = converter_.process(&in, kCaptureBlock, &out, converted_.size());
            outgoing.insert(outgoing.end(), converted_.begin(), converted_.begin() + produced);
        } catch (const std::exception& error) {
            // One block of sound is lost; the stream goes on.
            log::debug(kTarget, "mic: block dropped: {}", error.what());
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + taken);
    if (outgoing.empty()) return;
    const auto count = static_cast<std::int64_t>(outgoing.size());
    backlog_->fetch_add(count);
    if (!commands_.send(Samples{std::move(outgoing)})) backlog_->fetch_sub(count);
}

}  // namespace vorneth::mic
