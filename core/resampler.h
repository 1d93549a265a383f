#pragma once
// A streaming sample-rate converter (libsoxr, high quality) over planar 32-bit float channels.
// It keeps its state between calls, so a stream can be fed in blocks of any size.
#include <cstddef>
#include <cstdint>

namespace vorneth {

// Linear phase keeps the waveform's shape for offline work; minimum phase answers every block at
// once, with little delay, for live input.
enum class ResamplerPhase { linear, minimum };

class Resampler {
public:
    // Throws Error "resampler: ..." when the converter cannot be made.
    Resampler(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t channels,
              ResamplerPhase phase = ResamplerPhase::linear);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Feeds `frames` frames of each channel (`in` null: flush) and writes at most `room` frames
    // to each of `out`; returns how many came out. Throws Error.
    std::size_t process(const float* const* in, std::size_t frames, float* const* out, std::size_t room);

private:
    void* handle_ = nullptr;
};

}  // namespace vorneth
