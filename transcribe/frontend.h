#pragma once
// The feature front end: each 16-second analysis window of a 44.1 kHz recording becomes 691
// frames of 229 log-mel bands seen through 6 analysis windows (value of frame f, band b, window a
// at f*1374 + b*6 + a). One thread per transcription makes the windows and hands them over a
// channel to the model loop.
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/fft.h"

namespace vorneth {

inline constexpr std::size_t kSampleRate = 44100;
inline constexpr std::size_t kWindowSamples = 705600;   // 16 s
inline constexpr std::size_t kContextSamples = 352800;  // 8 s before a segment start
inline constexpr std::size_t kFrames = 691;
inline constexpr std::size_t kFrameHop = 1024;
inline constexpr std::size_t kFeaturesPerFrame = 1374;  // 229 bands x 6 windows

using FeatureWindow = std::vector<float>;

// The non-zero mel weights (NaN counts as non-zero), band by band with bins ascending: each band
// sums its bins' power in the same order as a walk over the bins would, without scattering.
struct BandTable {
    std::vector<std::uint32_t> band_starts;                // 230 offsets into `entries`
    std::vector<std::pair<std::uint16_t, float>> entries;  // (bin, weight)
};

// The weight of bin k in band b, when it is not zero.
std::optional<std::pair<std::uint16_t, float>> mel_at(std::span<const float> mel_fbank, std::size_t k, std::size_t b);
BandTable make_band_table(std::span<const float> mel_fbank);

// What one call's windows are made from; borrowed from the transcription that owns them.
struct FrontendTables {
    const RealFft& fft;              // 4096 points, planned for aligned buffers
    std::span<const float> windows;  // 6 x 4096
    const BandTable& bands;
};

// Reusable buffers of one front end (allocated once per call).
class FrontendScratch {
public:
    explicit FrontendScratch(std::size_t channel_count);

private:
    friend void window_features(std::span<const std::vector<float>>, std::size_t, const FrontendTables&,
                                FrontendScratch&, std::span<float>);
    struct FreeAligned {
        void operator()(void* p) const;
    };
    template <typename T>
    using AlignedArray = std::unique_ptr<T[], FreeAligned>;

    std::vector<std::vector<float>> window;  // per channel, 705600 samples, normalised in place
    std::vector<float> edge;                 // a frame reaching past the window's ends
    AlignedArray<float> weighted;            // one frame through one analysis window
    AlignedArray<std::complex<float>> bins;  // 2049
    std::vector<float> power;                // 6 x 2049
    std::vector<float> mel;                  // 6 x 229
};

// Features of the window around segment start `start` into `out` (691 x 1374 values).
void window_features(std::span<const std::vector<float>> channels, std::size_t start, const FrontendTables& tables,
                     FrontendScratch& scratch, std::span<float> out);

// Thrown out of `FeatureStream::push` once the model loop has gone, so the recording's source
// stops where it is.
struct FeaturesNotWanted {};

// Makes the feature windows of a 44.1 kHz recording that arrives in pieces, each window as soon
// as its samples are in, and keeps only the samples of the windows still to come (16 s a
// channel), so its memory does not grow with the recording. Used on one thread.
class FeatureStream {
public:
    // `declared` (optional) receives the length the source declares, for the model loop's progress.
    FeatureStream(const FrontendTables& tables, Sender<FeatureWindow> sender,
                  std::atomic<std::size_t>* declared = nullptr);

    // The recording's length as its container declares it, in samples per channel; an estimate.
    void declare_length(std::size_t samples);

    // The next `frames` samples of each channel; the same number of channels every time.
    // Throws FeaturesNotWanted when the receiver is gone.
    void push(std::span<const float* const> channels, std::size_t frames);
    // Sends the windows left once the recording has ended and closes the channel; returns the
    // recording's samples per channel.
    std::size_t finish();
    // Samples per channel held right now.
    std::size_t held() const { return buffer_.empty() ? 0 : buffer_[0].size(); }

private:
    void send_window();

    const FrontendTables& tables_;
    Sender<FeatureWindow> sender_;
    std::atomic<std::size_t>* declared_;
    std::optional<FrontendScratch> scratch_;
    std::vector<std::vector<float>> buffer_;  // recording samples from `base_` on
    std::size_t base_ = 0;
    std::size_t next_segment_ = 0;
    std::size_t total_ = 0;
};

}  // namespace vorneth
