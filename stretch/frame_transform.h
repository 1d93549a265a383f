#pragma once
// Short-time Fourier framing under the time stretcher: input history rings, windowed analysis into
// half-bin spectra, windowed synthesis into an overlap-add accumulator, and output normalised by
// the window products that went into each frame. Spectra passed through unchanged reproduce the
// input B frames later (one input latency plus one output latency).
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "stretch/half_bin_fft.h"

namespace vorneth {

struct FrameTransformConfig {
    std::size_t in_channels = 0;
    std::size_t out_channels = 0;
    std::size_t block_frames = 0;   // B
    std::size_t extra_history = 0;  // input history beyond one block
    std::size_t hop_frames = 0;     // H
};

// Transform size for a block: a power of two times 1, 3 or 5, at least the block length.
std::size_t transform_size_for_block(std::size_t block_frames);

// Kaiser window for `block_frames` with its squares at `hop_frames` spacing summing to 1.
std::vector<float> make_stretch_window(std::size_t block_frames, std::size_t hop_frames);

class FrameTransform {
public:
    explicit FrameTransform(const FrameTransformConfig& config);

    std::size_t block_frames() const { return block_frames_; }
    std::size_t hop_frames() const { return hop_frames_; }
    std::size_t transform_size() const { return transform_size_; }
    std::size_t bin_count() const { return bin_count_; }
    std::size_t history_frames() const { return history_frames_; }
    std::size_t analysis_centre() const { return analysis_centre_; }
    std::size_t synthesis_centre() const { return synthesis_centre_; }
    std::span<const float> window() const { return window_; }
    // One channel's bins: the result of `analyse`, the input of `synthesise`.
    std::span<std::complex<float>> spectrum(std::size_t channel) {
        return {spectra_.data() + channel * bin_count_, bin_count_};
    }

    // Starts over with silent history and output; the window sum starts at `weight` times its
    // steady-state value, as if earlier blocks had been added without signal.
    void reset(float weight);

    void write_input(std::size_t channel, std::size_t offset, std::size_t n, const float* source);
    void advance_input(std::size_t n);
    // Analyses the block whose last frame lies `back` frames before the newest written frame.
    void analyse(std::size_t channel, std::size_t back);
    // Adds the channel's spectrum, resynthesised and windowed, into its accumulator at the read
    // position. Channel 0 also accounts the window products, so it must be synthesised once per
    // block.
    void synthesise(std::size_t channel);
    void read_output(std::size_t channel, std::size_t offset, std::size_t n, float* destination) const;
    void advance_output(std::size_t n);

private:
    void add_window_products();

    std::size_t write_pos_ = 0;
    std::vector<float> input_history_;
    std::size_t read_pos_ = 0;
    std::vector<float> output_acc_;
    std::vector<float> window_sum_;
    std::size_t out_channels_;
    std::size_t history_frames_;
    std::size_t block_frames_;
    std::size_t transform_size_;
    std::size_t bin_count_;
    std::size_t hop_frames_;
    // Analysis and synthesis use the same window, and both centres are the block's middle.
    std::vector<float> window_;
    std::size_t analysis_centre_;
    std::size_t synthesis_centre_;
    std::vector<std::complex<float>> spectra_;
    std::vector<float> time_buffer_;
    HalfBinFft fft_;
};

}  // namespace vorneth
