/*
 * Keeps the newest samples in a fixed buffer shared by a writer and a reader, both under one
 * mutex. `start_` is the oldest sample's slot and `size_` how many wait, so positions wrap around.
 */
#include "app/input/sample_ring.h"

#include <algorithm>

namespace vorneth::mic {

// At least one slot, so that the modulo in push never divides by zero.
SampleRing::SampleRing(std::size_t capacity) : buffer_(std::max<std::size_t>(capacity, 1)) {}

std::size_t SampleRing::push(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    const std::size_t capacity = buffer_.size();
    std::size_t dropped = 0;
    if (samples.size() > capacity) {
        dropped = samples.size() - capacity;
        samples = samples.subspan(dropped);
    }
    // With capacity 5, 4 waiting and 3 arriving, the overflow is 2: `start_` skips the two oldest
    // and `size_` falls to 2 before the three are written.
    const std::size_t overflow = size_ + samples.size() > capacity ? size_ + samples.size() - capacity : 0;
    start_ = (start_ + overflow) % capacity;
    size_ -= overflow;
    dropped += overflow;
    for (float sample : samples) buffer_[(start_ + size_++) % capacity] = sample;
    return dropped;
}

void SampleRing::take(std::vector<float>& out) {
    out.clear();
    std::lock_guard lock(mutex_);
    const std::size_t capacity = buffer_.size();
    for (std::size_t i = 0; i < size_; ++i) out.push_back(buffer_[(start_ + i) % capacity]);
    start_ = 0;
    size_ = 0;
}

}  // namespace vorneth::mic
