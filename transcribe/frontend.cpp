/*
 * Turns recorded samples into normalised log-mel features and streams them window by window.
 * Samples enter through `push`, collect per channel in `buffer_`, and `send_window` passes them to
 * `window_features` as soon as a window's samples are in. That function cuts the window,
 * normalises all channels together, then takes each frame through weighting, FFT, averaged power,
 * mel sums and logarithm. `finish` must come last: it sends the windows that reach past the
 * recording's end, then closes the channel. The scratch buffers are overwritten by each window, so
 * one stream or scratch serves one thread at a time.
 */
#include "transcribe/frontend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "transcribe/segment.h"
#include "transcribe/weights.h"

namespace vorneth {

namespace {

// Half a frame of 4096 lies before sample f*1024, so frame f is centred there and frames at both
// ends reach outside the window.
constexpr std::ptrdiff_t kFirstFrameOffset = -2048;  // frame f starts at f*1024 - 2048
constexpr float kLogFloor = 1e-5f;
constexpr float kLogScale = 11.512925f;  // -ln(1e-5)
// Keeps the inverse finite for a constant window: all-silent input gives mean 0 and stays 0 after
// scaling.
constexpr double kStdEpsilon = 1e-8;

struct Normalisation {
    float mean;
    float inv_std;
};

// Mean and deviation over every frame's samples: overlapping frames count a sample once per
// frame, and the zero padding beyond the window counts too. A sample of 1024-block q lies in
// frames q-1 to q+2, so the sums go block by block.
Normalisation window_normalisation(std::span<const std::vector<float>> window) {
    double s1 = 0.0;
    double s2 = 0.0;
    for (const auto& samples : window) {
        for (std::size_t begin = 0; begin < samples.size(); begin += kFrameHop) {
            const std::size_t end = std::min(begin + kFrameHop, samples.size());
            double b1 = 0.0;
            double b2 = 0.0;
            for (std::size_t i = begin; i < end; ++i) {
                const double x = samples[i];
                b1 += x;
                b2 += x * x;
            }
            const auto q = static_cast<std::ptrdiff_t>(begin / kFrameHop);
            const auto first = std::max<std::ptrdiff_t>(q - 1, 0);
            const auto last = std::min<std::ptrdiff_t>(q + 2, static_cast<std::ptrdiff_t>(kFrames) - 1);
            // Blocks near the ends lie in fewer frames: block 0 is in frames 0 to 2, so it counts
            // 3 times, and the 64-sample block 689 is in frames 688 to 690, also 3; inner blocks
            // count 4 times.
            const double count = static_cast<double>(std::max<std::ptrdiff_t>(last - first + 1, 0));
            s1 += count * b1;
            s2 += count * b2;
        }
    }
    // Padding adds nothing to the sums, but it must be in this count, which covers every frame
    // position of every channel.
    const double n = static_cast<double>(window.size() * kFrames * kFrameLength);
    const double mean = s1 / n;
    // Sample variance from the two running sums. Rounding can push the difference slightly below
    // zero, which would make the square root NaN, hence the clamp.
    const double variance = std::max((s2 - s1 * (s1 / n)) / (n - 1.0), 0.0);
    const double std_dev = std::sqrt(variance) + kStdEpsilon;
    return {static_cast<float>(mean), static_cast<float>(1.0 / std_dev)};
}

// FFT buffers on the alignment the SIMD plans need.
template <typename T>
T* allocate_aligned(std::size_t count) {
    // The size is rounded up to a multiple of the alignment, as `aligned_alloc` requires. The
    // memory is uninitialised and must be released with `std::free`.
    const std::size_t bytes = (count * sizeof(T) + kFftAlignment - 1) / kFftAlignment * kFftAlignment;
    void* p = std::aligned_alloc(kFftAlignment, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

// `start` counts from the first sample held in `channel`, and `out` must already have the full
// window size.
void extract_window(std::span<const float> channel, std::size_t start, std::vector<float>& out) {
    // Window position i is recording sample start - 352800 + i; outside the recording is silence.
    const auto origin = static_cast<std::ptrdiff_t>(start) - static_cast<std::ptrdiff_t>(kContextSamples);
    const auto n = static_cast<std::ptrdiff_t>(channel.size());
    const auto copy_begin = std::clamp<std::ptrdiff_t>(-origin, 0, kWindowSamples);
    // The lower bound `copy_begin` turns a range that would run backwards into an empty copy. With
    // start 0 and 100000 samples, positions 352800 to 452799 are copied and the rest is zero.
    const auto copy_end = std::clamp<std::ptrdiff_t>(n - origin, copy_begin, kWindowSamples);
    std::fill(out.begin(), out.begin() + copy_begin, 0.0f);
    std::copy(channel.begin() + (origin + copy_begin), channel.begin() + (origin + copy_end), out.begin() + copy_begin);
    std::fill(out.begin() + copy_end, out.end(), 0.0f);
}

void normalise(std::vector<float>& window, Normalisation norm) {
    for (float& x : window) x = (x - norm.mean) * norm.inv_std;
}

// One frame of a normalised window: a view into it, or for the frames that reach past either
// end a copy in `edge` padded with normalised silence.
const float* frame_samples(std::span<const float> window, std::size_t frame, float padding, std::span<float> edge) {
    // Only frames 0, 1 and 688 to 690 of a full window need the copy; frame 687 ends at 705536,
    // still inside 705600. The copy is valid until the next call with the same `edge`.
    const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(frame * kFrameHop) + kFirstFrameOffset;
    const auto size = static_cast<std::ptrdiff_t>(window.size());
    if (begin >= 0 && begin + static_cast<std::ptrdiff_t>(kFrameLength) <= size) return window.data() + begin;
    for (std::size_t j = 0; j < kFrameLength; ++j) {
        const std::ptrdiff_t i = begin + static_cast<std::ptrdiff_t>(j);
        edge[j] = i >= 0 && i < size ? window[static_cast<std::size_t>(i)] : padding;
    }
    return edge.data();
}

}  // namespace

std::optional<std::pair<std::uint16_t, float>> mel_at(std::span<const float> mel_fbank, std::size_t k, std::size_t b) {
    // Weights are stored bin by bin, with the 229 bands of one bin side by side.
    const float weight = mel_fbank[k * kMelBands + b];
    if (weight == 0.0f) return std::nullopt;
    return std::pair{static_cast<std::uint16_t>(b), weight};
}

BandTable make_band_table(std::span<const float> mel_fbank) {
    BandTable table;
    table.band_starts.reserve(kMelBands + 1);
    for (std::size_t b = 0; b < kMelBands; ++b) {
        table.band_starts.push_back(static_cast<std::uint32_t>(table.entries.size()));
        for (std::size_t k = 0; k < kFftBins; ++k) {
            // `mel_at` returns the band index, but within a band's run the bin is what is needed,
            // so only the weight is taken from it.
            if (auto entry = mel_at(mel_fbank, k, b))
                table.entries.emplace_back(static_cast<std::uint16_t>(k), entry->second);
        }
    }
    // The extra offset closes the last band, so band b always spans `band_starts[b]` to
    // `band_starts[b + 1]`; a band without weights has equal offsets and sums to 0.
    table.band_starts.push_back(static_cast<std::uint32_t>(table.entries.size()));
    return table;
}

// Matches the `aligned_alloc` behind these buffers; the default `delete[]` would be undefined
// behaviour.
void FrontendScratch::FreeAligned::operator()(void* p) const { std::free(p); }

FrontendScratch::FrontendScratch(std::size_t channel_count)
    : window(channel_count, std::vector<float>(kWindowSamples)),
      edge(kFrameLength),
      weighted(allocate_aligned<float>(kFrameLength)),
      bins(allocate_aligned<std::complex<float>>(kFftBins)),
      power(kAnalysisWindows * kFftBins),
      mel(kAnalysisWindows * kMelBands) {}

void window_features(std::span<const std::vector<float>> channels, std::size_t start, const FrontendTables& tables,
                     FrontendScratch& scratch, std::span<float> out) {
    for (std::size_t c = 0; c < channels.size(); ++c) extract_window(channels[c], start, scratch.window[c]);
    // One mean and deviation for all channels keeps their relative levels. It must be taken before
    // any channel is normalised in place.
    const Normalisation norm = window_normalisation(scratch.window);
    for (auto& window : scratch.window) normalise(window, norm);
    // Raw silence after the same scaling, so padded frame parts match the zeros inside the window.
    const float padding = (0.0f - norm.mean) * norm.inv_std;
    const float inv_length = 1.0f / static_cast<float>(kFrameLength);
    const float inv_channels = 1.0f / static_cast<float>(channels.size());

    for (std::size_t f = 0; f < kFrames; ++f) {
        // Power accumulates over the channels of one frame, so it must be cleared for each frame.
        std::fill(scratch.power.begin(), scratch.power.end(), 0.0f);
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const float* frame = frame_samples(scratch.window[c], f, padding, scratch.edge);
            for (std::size_t a = 0; a < kAnalysisWindows; ++a) {
                const float* w = tables.windows.data() + a * kFrameLength;
                for (std::size_t j = 0; j < kFrameLength; ++j) scratch.weighted[j] = frame[j] * w[j];
                tables.fft.forward(scratch.weighted.get(), scratch.bins.get());
                float* p = scratch.power.data() + a * kFftBins;
                for (std::size_t k = 0; k < kFftBins; ++k) {
                    const float re = scratch.bins[k].real();
                    const float im = scratch.bins[k].imag();
                    p[k] += (re * re + im * im) * inv_length * inv_channels;
                }
            }
        }
        for (std::size_t a = 0; a < kAnalysisWindows; ++a) {
            const float* p = scratch.power.data() + a * kFftBins;
            float* m = scratch.mel.data() + a * kMelBands;
            for (std::size_t b = 0; b < kMelBands; ++b) {
                float sum = 0.0f;
                for (std::uint32_t e = tables.bands.band_starts[b]; e < tables.bands.band_starts[b + 1]; ++e) {
                    const auto [bin, weight] = tables.bands.entries[e];
                    sum += p[bin] * weight;
                }
                m[b] = sum;
            }
        }
        float* frame_out = out.data() + f * kFeaturesPerFrame;
        for (std::size_t b = 0; b < kMelBands; ++b) {
            for (std::size_t a = 0; a < kAnalysisWindows; ++a) {
                // Swaps the order from window-major to band-major: band 2, window 3 lands in slot
                // 15. Zero energy maps to about 0 and energy 1 to about 1.
                frame_out[b * kAnalysisWindows + a] =
                    (std::log(scratch.mel[a * kMelBands + b] + kLogFloor) + kLogScale) / kLogScale;
            }
        }
    }
}

FeatureStream::FeatureStream(const FrontendTables& tables, Sender<FeatureWindow> sender,
                             std::atomic<std::size_t>* declared)
    : tables_(tables), sender_(std::move(sender)), declared_(declared) {}

// The declared length is only passed on; windows depend on the samples that actually arrive.
void FeatureStream::declare_length(std::size_t samples) {
    if (declared_ != nullptr) declared_->store(samples);
}

void FeatureStream::push(std::span<const float* const> channels, std::size_t frames) {
    if (channels.empty() || frames == 0) return;
    // The first non-empty push fixes the channel count; later calls must supply at least as many
    // pointers.
    if (buffer_.empty()) {
        buffer_.resize(channels.size());
        scratch_.emplace(channels.size());
    }
    for (std::size_t c = 0; c < buffer_.size(); ++c)
        buffer_[c].insert(buffer_[c].end(), channels[c], channels[c] + frames);
    total_ += frames;
    // A window reaches 8 s past its segment's start; before the end it waits for all of them.
    while (next_segment_ * kSegmentHop + kContextSamples <= total_) send_window();
}

std::size_t FeatureStream::finish() {
    // Nothing was ever pushed: one empty channel stands in, so any window still due is made from
    // silence.
    if (buffer_.empty()) {
        buffer_.resize(1);
        scratch_.emplace(1);
    }
    // `send_window` advances `next_segment_`. It can throw FeaturesNotWanted here too, and then
    // the sender is not reset.
    for (const std::size_t segments = segment_count(total_); next_segment_ < segments;) send_window();
    sender_.reset();
    return total_;
}

void FeatureStream::send_window() {
    const std::size_t start = next_segment_ * kSegmentHop;
    FeatureWindow features(kFrames * kFeaturesPerFrame);
    // The buffer begins at recording sample `base_`, so the start is made relative to it.
    window_features(buffer_, start - base_, tables_, *scratch_, features);
    if (!sender_.send(std::move(features))) throw FeaturesNotWanted{};
    ++next_segment_;
    // The next window starts 8 s before its segment: what lies before that is done with.
    const std::size_t keep_from = next_segment_ * kSegmentHop;
    // Until the next window begins past sample 0, nothing can be dropped, and the unsigned
    // subtraction below would wrap.
    if (keep_from < kContextSamples) return;
    // After the recording's end the next window may begin beyond the held samples, so the drop is
    // capped at what is there.
    const std::size_t drop = std::min(keep_from - kContextSamples - base_, held());
    for (auto& channel : buffer_) channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(drop));
    // Moves in step with the erase, so `base_ + held()` stays equal to `total_`.
    base_ += drop;
}

}  // namespace vorneth
