#pragma once
// Test driver that plays a signal through a Stretcher the way the player does: the alignment
// protocol at a start position, then device periods that feed rate x period input frames each.
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "stretch/stretcher.h"

namespace vorneth::testing {

using Channels = std::vector<std::vector<float>>;

class AlignedPlayback {
public:
    AlignedPlayback(Stretcher& stretcher, const Channels& source, std::size_t period)
        : stretcher_(stretcher), source_(source), period_(period), input_(source.size()), output_(source.size()) {
        for (auto& channel : input_) channel.reserve(4 * period + 64);
        for (auto& channel : output_) channel.resize(period);
    }

    // Output from now on starts at source frame `position`.
    void start_at(double position, double rate) {
        stretcher_.reset();
        const double in_latency = stretcher_.input_latency();
        read_pos_ = position + stretcher_.output_latency() * rate + in_latency;
        carry_ = 0.0;
        fill(read_pos_ - in_latency, static_cast<std::size_t>(in_latency));
        stretcher_.seek(input_spans(), rate);
    }

    // One device period at `rate`; returns the period's output channels.
    const Channels& period(double rate) {
        const double x = rate * static_cast<double>(period_) + carry_;
        const double n = std::max(0.0, std::round(x));
        carry_ = x - n;
        fill(read_pos_, static_cast<std::size_t>(n));
        read_pos_ += n;
        std::vector<std::span<float>> outs;
        for (auto& channel : output_) outs.emplace_back(channel);
        stretcher_.process(input_spans(), outs);
        return output_;
    }

    // Plays `frames` output frames (whole periods) and appends them to `out`.
    void play(std::size_t frames, double rate, Channels& out) {
        out.resize(source_.size());
        for (std::size_t done = 0; done < frames; done += period_) {
            const Channels& chunk = period(rate);
            for (std::size_t c = 0; c < out.size(); ++c) out[c].insert(out[c].end(), chunk[c].begin(), chunk[c].end());
        }
    }

private:
    // Linear interpolation at fractional positions; outside the source is silence.
    void fill(double start, std::size_t count) {
        for (std::size_t c = 0; c < source_.size(); ++c) {
            const std::vector<float>& src = source_[c];
            std::vector<float>& dst = input_[c];
            dst.clear();
            for (std::size_t j = 0; j < count; ++j) {
                const double x = start + static_cast<double>(j);
                const double k = std::floor(x);
                if (k < 0 || k + 1 >= static_cast<double>(src.size())) {
                    dst.push_back(0.0f);
                    continue;
                }
                const auto i = static_cast<std::size_t>(k);
                const auto f = static_cast<float>(x - k);
                dst.push_back(src[i] + (src[i + 1] - src[i]) * f);
            }
        }
    }

    std::vector<std::span<const float>> input_spans() const {
        std::vector<std::span<const float>> spans;
        for (const auto& channel : input_) spans.emplace_back(channel);
        return spans;
    }

    Stretcher& stretcher_;
    const Channels& source_;
    std::size_t period_;
    Channels input_;
    Channels output_;
    double read_pos_ = 0.0;
    double carry_ = 0.0;
};

}  // namespace vorneth::testing
