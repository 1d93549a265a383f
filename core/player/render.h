#pragma once
// One device period of sound: the clock under the player's lock, then, outside it, piano
// voices, reverb, the recording, the limiter and the device's channel layout. Buffers are
// reused from period to period; nothing is allocated on the normal path.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/player/fx.h"
#include "core/player/preview_queue.h"
#include "core/player/sampler.h"
#include "core/player/shared.h"
#include "core/player/soundfont.h"

namespace vorneth {

// What the recording needs to fill one period (used when the clock ran with the recording as
// source): song time before and after the period, and the buffers to write.
struct RecordingPeriod {
    double start_ms = 0;
    double end_ms = 0;
    double offset_ms = 0;
    double speed = 1;
    std::uint64_t seek_count = 0;
    std::uint64_t* last_seek_count = nullptr;  // the render state's: realign when it differs
    std::shared_ptr<const BackingTrack> track;
    std::uint32_t rate = 0;
    std::span<float> left;
    std::span<float> right;
};

// The time-stretched recording, mixed dry after the reverb. Runs on the output thread without
// the player's lock and must not allocate per period.
class RecordingRenderer {
public:
    virtual ~RecordingRenderer() = default;
    virtual void render(const RecordingPeriod& period) = 0;
};
// Called on the "player" thread with the device rate of each new output stream.
using RecordingRendererFactory = std::function<std::unique_ptr<RecordingRenderer>(std::uint32_t device_rate)>;

// Set by the render callback once a second has passed without a sound or a running clock (the
// "player" thread may then pause the output), cleared as soon as something is to sound; the
// callback rings the player's bell when it sets it.
using QuietFlag = std::atomic<bool>;
inline constexpr double kQuietSeconds = 1.0;
// Output below this (about -100 dB of full scale, under the 16-bit floor) counts as silence.
inline constexpr float kSilenceFloor = 1e-5f;

struct RenderState {
    RenderState(std::uint32_t rate, std::uint16_t channels, std::shared_ptr<PreviewQueue> previews,
                std::shared_ptr<SharedPlayer> shared, std::shared_ptr<SoundfontCell> soundfont,
                std::shared_ptr<std::atomic<bool>> rebuild, std::unique_ptr<RecordingRenderer> recording,
                std::shared_ptr<QuietFlag> quiet = nullptr);

    std::shared_ptr<PreviewQueue> previews;
    std::vector<Voice> voices;
    std::uint32_t rate;
    std::uint16_t channels;
    Reverb reverb_left;
    Reverb reverb_right;
    std::vector<ScheduledNote> pending;
    std::vector<float> left, right, rec_left, rec_right;
    std::unique_ptr<RecordingRenderer> recording;  // none: the recording stays silent
    std::shared_ptr<const BackingTrack> track;     // the record's track, as last seen
    std::shared_ptr<SharedPlayer> shared;
    std::shared_ptr<SoundfontCell> soundfont;
    std::uint64_t last_seek_count = 0;
    std::uint64_t last_reset_count = 0;
    Limiter limiter;
    std::shared_ptr<std::atomic<bool>> rebuild;
    std::shared_ptr<QuietFlag> quiet;
    std::size_t silent_frames = 0;
};

// Fills `device` with `frames` interleaved frames of `state.channels` floats.
void render_audio(RenderState& state, std::span<float> device, std::size_t frames);

}  // namespace vorneth
