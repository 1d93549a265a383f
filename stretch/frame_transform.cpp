/*
 * Turns input blocks into spectra and spectra back into overlapped output, over ring buffers.
 * Input enters through write_input() and advance_input(), and analyse() fills a channel's
 * spectrum. synthesise() adds a windowed block to the output ring, read_output() divides it by the
 * accumulated window sum, and advance_output() releases it. Both positions and the window sum are
 * shared by the channels, so all channels are handled before a position advances. reset() has to
 * run before the first read, since the constructor leaves the window sum at zero.
 */
#include "stretch/frame_transform.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorneth {

namespace {

// Modified Bessel function of order 0 by its power series, cut off once a term is negligible.
double bessel_i0(double z) {
    const double quarter_z_squared = (z / 2.0) * (z / 2.0);
    double sum = 0.0;
    double term = 1.0;
    // Each pass derives the next term from the last. For z = 2 the terms 1, 1, 0.25, 0.0278 and
    // 0.0017 sum to about 2.2795; the next, 0.00007, ends the loop.
    for (int k = 1; term > 0.0001; ++k) {
        sum += term;
        term *= quarter_z_squared / (static_cast<double>(k) * static_cast<double>(k));
    }
    return sum;
}

// Kaiser's beta for a window whose main lobe spans `bandwidth` bins of the hop grid.
double kaiser_beta(double bandwidth) {
    double x = bandwidth + 8.0 / ((bandwidth + 3.0) * (bandwidth + 3.0)) + 0.25 * std::max(0.0, 3.0 - bandwidth);
    // The floor of 2 keeps the root's argument from going negative. A bandwidth of 4 gives x =
    // 4.163 and a beta of about 5.74.
    x = std::max(2.0, x);
    return std::numbers::pi * std::sqrt(x * x / 4.0 - 1.0);
}

}  // namespace

std::size_t transform_size_for_block(std::size_t block_frames) {
    // A quarter of the block, rounded up. For 5760 frames it is 1440, c ends at 256 and m at 6, so
    // the size is 4 * 256 * 6 = 6144. Rounding up at each step keeps the size from falling below
    // the block.
    const std::size_t quarter = ((block_frames + 1) / 2 + 1) / 2;
    std::size_t c = 1;
    while (c < quarter && c < 16) c *= 2;
    while (8 * c < quarter) c *= 2;
    std::size_t m = (quarter + c - 1) / c;
    if (m == 7) m = 8;  // 7 is no factor the FFT is fast at
    return 4 * c * m;
}

std::vector<float> make_stretch_window(std::size_t block_frames, std::size_t hop_frames) {
    const double beta = kaiser_beta(static_cast<double>(block_frames) / static_cast<double>(hop_frames));
    const double scale = 1.0 / bessel_i0(beta);
    std::vector<float> window(block_frames);
    for (std::size_t i = 0; i < block_frames; ++i) {
        // Samples sit at half steps, so r stays strictly between -1 and 1.
        const double r = static_cast<double>(2 * i + 1) / static_cast<double>(block_frames) - 1.0;
        window[i] = static_cast<float>(bessel_i0(beta * std::sqrt(1.0 - r * r)) * scale);
    }
    // Overlap-add at hop spacing then sums window^2 to exactly 1 at every position.
    for (std::size_t residue = 0; residue < hop_frames; ++residue) {
        double sum = 0.0;
        for (std::size_t j = residue; j < block_frames; j += hop_frames) sum += window[j] * window[j];
        const double gain = 1.0 / std::sqrt(sum);
        for (std::size_t j = residue; j < block_frames; j += hop_frames) {
            window[j] = static_cast<float>(window[j] * gain);
        }
    }
    return window;
}

FrameTransform::FrameTransform(const FrameTransformConfig& config)
    : input_history_(config.in_channels * (config.block_frames + config.extra_history)),
      output_acc_(config.out_channels * config.block_frames),
      window_sum_(config.block_frames),
      out_channels_(config.out_channels),
      history_frames_(config.block_frames + config.extra_history),
      block_frames_(config.block_frames),
      transform_size_(transform_size_for_block(config.block_frames)),
      bin_count_(transform_size_ / 2),
      hop_frames_(config.hop_frames),
      window_(make_stretch_window(config.block_frames, config.hop_frames)),
      analysis_centre_(config.block_frames / 2),
      synthesis_centre_(config.block_frames / 2),
      spectra_(std::max(config.in_channels, config.out_channels) * bin_count_),
      time_buffer_(transform_size_),
      fft_(transform_size_) {}

void FrameTransform::reset(float weight) {
    write_pos_ = block_frames_;
    read_pos_ = 0;
    std::fill(input_history_.begin(), input_history_.end(), 0.0f);
    std::fill(output_acc_.begin(), output_acc_.end(), 0.0f);
    std::fill(spectra_.begin(), spectra_.end(), std::complex<float>{});
    std::fill(window_sum_.begin(), window_sum_.end(), 0.0f);
    // With read_pos_ at 0, ring index and window index agree. The loop below runs downwards
    // because the sum one hop further on has to be complete first: with four hops to a block,
    // index 0 gathers four products and index H three.
    add_window_products();
    // Fold in the blocks that would have started H, 2H, ... frames earlier.
    for (std::size_t i = block_frames_ - hop_frames_; i-- > 0;) window_sum_[i] += window_sum_[i + hop_frames_];
    for (float& sum : window_sum_) sum = weight * sum + 1e-30f;
    // Drops the first hop, leaving what those earlier blocks would still share with the next one.
    advance_output(hop_frames_);
}

// Leaves write_pos_ alone, so each channel can be written at the same place before one
// advance_input().
void FrameTransform::write_input(std::size_t channel, std::size_t offset, std::size_t n, const float* source) {
    float* ring = input_history_.data() + channel * history_frames_;
    std::size_t pos = (write_pos_ + offset) % history_frames_;
    for (std::size_t k = 0; k < n; ++k) {
        ring[pos] = source[k];
        if (++pos == history_frames_) pos = 0;
    }
}

void FrameTransform::advance_input(std::size_t n) { write_pos_ = (write_pos_ + n) % history_frames_; }

void FrameTransform::analyse(std::size_t channel, std::size_t back) {
    const float* ring = input_history_.data() + channel * history_frames_;
    const std::size_t a = analysis_centre_;
    // Adding the history length twice keeps the unsigned sum from wrapping below zero. With back 0
    // this is the newest block; beyond extra_history the ring no longer holds the block's start.
    std::size_t pos = (write_pos_ + 2 * history_frames_ - block_frames_ - back) % history_frames_;
    // The block's centre goes to time 0; its first half wraps to the end, negated because the
    // half-bin transform is anti-periodic.
    for (std::size_t i = 0; i < block_frames_; ++i) {
        const float x = ring[pos] * window_[i];
        if (i < a) {
            time_buffer_[transform_size_ - a + i] = -x;
        } else {
            time_buffer_[i - a] = x;
        }
        if (++pos == history_frames_) pos = 0;
    }
    // synthesise() uses the same buffer, so the gap must be cleared each time: for 5760 frames in
    // 6144 it is indices 2880 to 3263.
    std::fill(time_buffer_.begin() + static_cast<std::ptrdiff_t>(block_frames_ - a),
              time_buffer_.begin() + static_cast<std::ptrdiff_t>(transform_size_ - a), 0.0f);
    fft_.forward(time_buffer_.data(), spectra_.data() + channel * bin_count_);
}

void FrameTransform::add_window_products() {
    const float scale = static_cast<float>(transform_size_);
    std::size_t pos = read_pos_;
    for (std::size_t i = 0; i < block_frames_; ++i) {
        // Squared because the window is applied in analysis and again in synthesis. The division
        // by transform_size_ also happens through this sum.
        window_sum_[pos] += window_[i] * window_[i] * scale;
        if (++pos == block_frames_) pos = 0;
    }
}

void FrameTransform::synthesise(std::size_t channel) {
    // One window sum serves all channels, so channel 0 must be synthesised exactly once per block.
    if (channel == 0) add_window_products();
    fft_.inverse(spectra_.data() + channel * bin_count_, time_buffer_.data());
    float* acc = output_acc_.data() + channel * block_frames_;
    const std::size_t s = synthesis_centre_;
    std::size_t pos = read_pos_;
    for (std::size_t i = 0; i < block_frames_; ++i) {
        // Undoes the rotation and sign change of analyse().
        const float x = i < s ? -time_buffer_[transform_size_ - s + i] : time_buffer_[i - s];
        acc[pos] += window_[i] * x;
        if (++pos == block_frames_) pos = 0;
    }
}

void FrameTransform::read_output(std::size_t channel, std::size_t offset, std::size_t n, float* destination) const {
    const float* acc = output_acc_.data() + channel * block_frames_;
    std::size_t pos = (read_pos_ + offset) % block_frames_;
    for (std::size_t k = 0; k < n; ++k) {
        // Where nothing was synthesised this is 0 / 1e-30 = 0; a zero sum would give NaN.
        destination[k] = acc[pos] / window_sum_[pos];
        if (++pos == block_frames_) pos = 0;
    }
}

void FrameTransform::advance_output(std::size_t n) {
    std::size_t pos = read_pos_;
    for (std::size_t k = 0; k < n; ++k) {
        // Released positions become the tail of the next block, which adds to them, so they must
        // start empty.
        for (std::size_t c = 0; c < out_channels_; ++c) output_acc_[c * block_frames_ + pos] = 0.0f;
        window_sum_[pos] = 1e-30f;
        if (++pos == block_frames_) pos = 0;
    }
    read_pos_ = (read_pos_ + n) % block_frames_;
}

}  // namespace vorneth
