#include "stretch/phase_pass.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorneth {

namespace {

using Complex = std::complex<float>;

constexpr float kFloor = 1e-15f;

// Where the neighbouring bins are compared: at the stretch factor itself, or, for stretches beyond
// 2, at a random distance per bin, which breaks up the metallic ringing of strongly slowed audio.
class NeighbourDistance {
public:
    NeighbourDistance(float stretch_factor, std::mt19937& rng)
        : factor_(std::max(0.5f, stretch_factor)),
          random_(factor_ > 2.0f),
          low_(random_ ? 4.0f - factor_ : -factor_),
          rng_(rng) {}

    float draw() {
        if (!random_) return factor_;
        const auto x = static_cast<std::uint32_t>(rng_());
        const float unit = static_cast<float>(x >> 8) * 0x1p-24f;
        return low_ + unit * (factor_ - low_);
    }

private:
    float factor_;
    bool random_;
    float low_;
    std::mt19937& rng_;
};

// A channel's input spectrum at a fractional bin position; bins outside the spectrum are zero.
[[gnu::always_inline]] inline Complex interpolate(const BinState* bins, std::int32_t count, float position) {
    // Floor without a library call: truncation, stepped down for negative fractions.
    auto k = static_cast<std::int32_t>(position);
    if (static_cast<float>(k) > position) --k;
    const float weight = position - static_cast<float>(k);
    Complex value{};
    if (k >= 0 && k < count) value += bins[k].spectrum * (1.0f - weight);
    if (k + 1 >= 0 && k + 1 < count) value += bins[k + 1].spectrum * weight;
    return value;
}

// Carries each bin's output phase forward by the phase advance its input showed over one hop. With
// fresh input, both phase references first advance by one hop of the bin's centre frequency, and
// the new input becomes the next block's reference once it has been used here (nothing later in
// the pass reads it).
void estimate_in_time(StretchEngine& e) {
    const double n = static_cast<double>(e.frame_transform.transform_size());
    const double hop = e.hop_frames();
    const double first = (0.5 / n) * hop * 2.0 * std::numbers::pi;
    const double step = ((1.5 / n) - (0.5 / n)) * hop * 2.0 * std::numbers::pi;
    const Complex first_rotation(static_cast<float>(std::cos(first)), static_cast<float>(std::sin(first)));
    const Complex rotation_step(static_cast<float>(std::cos(step)), static_cast<float>(std::sin(step)));
    for (std::int32_t c = 0; c < e.channels; ++c) {
        BinState* bins = e.channel_bins(c);
        BinEstimate* estimates = e.estimates.data() + c * e.bin_count;
        Complex rotation = first_rotation;
        for (std::int32_t b = 0; b < e.bin_count; ++b) {
            BinState& bin = bins[b];
            if (e.fresh_input) {
                bin.out_spectrum *= rotation;
                bin.prev_spectrum *= rotation;
                rotation *= rotation_step;
            }
            bin.energy = squared_magnitude(bin.spectrum);
            const float previous_energy = estimates[b].energy;
            estimates[b] = {bin.energy, bin.spectrum};
            const Complex advance = bin.spectrum * std::conj(bin.prev_spectrum);
            bin.out_spectrum = bin.out_spectrum * advance / (std::max(bin.energy, previous_energy) + kFloor);
            if (e.fresh_input) bin.prev_spectrum = bin.spectrum;
        }
    }
}

// `value` scaled to `energy`; a value too small to carry a phase falls back to `fallback`.
Complex with_energy(Complex value, Complex fallback, float energy) {
    float norm = squared_magnitude(value);
    if (norm <= kFloor) {
        value = fallback;
        norm = squared_magnitude(fallback) + kFloor;
    }
    return value * std::sqrt(energy / norm);
}

std::int32_t loudest_channel(const StretchEngine& e, std::int32_t bin) {
    std::int32_t loudest = 0;
    for (std::int32_t c = 1; c < e.channels; ++c) {
        if (e.estimates[c * e.bin_count + bin].energy > e.estimates[loudest * e.bin_count + bin].energy) loudest = c;
    }
    return loudest;
}

// Each neighbour's output phase, shifted by the input's phase difference between the neighbour (at
// the stretched distance) and this bin, votes for this bin's phase. The bins above still hold the
// time estimate, so their votes are complete here; the bins below are finished later in bin order,
// so only their factors are kept. Draws happen in bin order, the lower one first.
void collect_votes(StretchEngine& e, NeighbourDistance& distance, std::int32_t far) {
    const std::int32_t count = e.bin_count;
    const auto ffar = static_cast<float>(far);
    for (std::int32_t b = 0; b < count; ++b) {
        BinVote& vote = e.votes[b];
        vote = BinVote{};
        vote.loudest = loudest_channel(e, b);
        const BinState* bins = e.channel_bins(vote.loudest);
        const BinEstimate* estimates = e.estimates.data() + vote.loudest * count;
        const Complex s = estimates[b].spectrum;
        const auto fb = static_cast<float>(b);
        if (b >= 1) {
            const float d = distance.draw();
            vote.from_below = s * std::conj(interpolate(bins, count, fb - d));
            if (b >= far) vote.from_far_below = s * std::conj(interpolate(bins, count, fb - ffar * d));
        }
        if (b < count - 1) {
            const float d = distance.draw();
            const Complex near_above = estimates[b + 1].spectrum;
            vote.from_above =
                bins[b + 1].out_spectrum * std::conj(near_above * std::conj(interpolate(bins, count, fb + 1.0f - d)));
            if (b < count - far) {
                const Complex far_above = estimates[b + far].spectrum;
                vote.from_above += bins[b + far].out_spectrum *
                                   std::conj(far_above * std::conj(interpolate(bins, count, fb + ffar - ffar * d)));
            }
        }
    }
}

// In bin order: the loudest channel's bin takes the summed votes at its own energy; the other
// channels keep their own phase offset to it.
void finish_bins(StretchEngine& e, std::int32_t far) {
    const std::int32_t count = e.bin_count;
    for (std::int32_t b = 0; b < count; ++b) {
        const BinVote& vote = e.votes[b];
        const std::int32_t m = vote.loudest;
        BinState* bins = e.channel_bins(m);
        const BinEstimate& loudest = e.estimates[m * count + b];
        Complex acc = vote.from_above;
        if (b >= 1) acc += bins[b - 1].out_spectrum * vote.from_below;
        if (b >= far) acc += bins[b - far].out_spectrum * vote.from_far_below;
        const Complex derived = with_energy(acc, loudest.spectrum, loudest.energy);
        bins[b].out_spectrum = derived;
        for (std::int32_t k = 0; k < e.channels; ++k) {
            if (k == m) continue;
            const BinEstimate& own = e.estimates[k * count + b];
            const Complex follower = derived * (own.spectrum * std::conj(loudest.spectrum));
            e.channel_bins(k)[b].out_spectrum = with_energy(follower, own.spectrum, own.energy);
        }
    }
}

}  // namespace

void run_phase_pass(StretchEngine& e) {
    estimate_in_time(e);

    const float ratio = static_cast<float>(e.frame_transform.transform_size()) / static_cast<float>(e.hop_frames());
    const auto far = static_cast<std::int32_t>(std::round(ratio));
    NeighbourDistance distance(e.stretch_factor, e.rng);
    collect_votes(e, distance, far);
    finish_bins(e, far);
}

}  // namespace vorneth
