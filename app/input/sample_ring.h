#pragma once
// The microphone's audio on its way from the capture thread to the "mic" thread: a fixed ring
// that never allocates after it is made. When the model falls behind, the oldest samples make
// room, so memory stays bounded.
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace vorneth::mic {

class SampleRing {
public:
    explicit SampleRing(std::size_t capacity);

    // Appends `samples`; returns how many of the oldest were dropped to make room.
    std::size_t push(std::span<const float> samples);
    // Moves everything waiting into `out`, which is cleared first.
    void take(std::vector<float>& out);

private:
    std::mutex mutex_;
    std::vector<float> buffer_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vorneth::mic
