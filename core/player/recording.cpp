#include "core/player/recording.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "core/decode.h"
#include "core/player/engine.h"
#include "core/player/pcm.h"
#include "core/player/sampler.h"
#include "stretch/stretcher.h"

namespace vorneth {

namespace {

constexpr std::string_view kLogTarget = "vorneth_core::player::recording";

std::shared_ptr<const BackingTrack> decode_track(const std::filesystem::path& path) {
    DecodedAudio audio = decode_audio_file(path);
    if (audio.channels.empty()) throw Error("no audio channels");
    // A mono recording plays on both sides; channels past the second are ignored.
    const std::vector<float>& left = audio.channels[0];
    const std::vector<float>& right = audio.channels.size() >= 2 ? audio.channels[1] : audio.channels[0];
    auto [left16, right16] = to_i16_channels(left, right);
    return std::make_shared<const BackingTrack>(BackingTrack{std::move(left16), std::move(right16), audio.sample_rate});
}

class StretchedRecording final : public RecordingRenderer {
public:
    explicit StretchedRecording(std::uint32_t device_rate) : stretcher_(2, device_rate), rate_(device_rate) {
        // A second of input at the fastest speed covers any device period, and the alignment's
        // input latency.
        const std::size_t capacity = 2 * static_cast<std::size_t>(device_rate);
        input_left_.reserve(capacity);
        input_right_.reserve(capacity);
    }

    void render(const RecordingPeriod& period) override {
        const double recording_start_ms = std::max(period.start_ms - period.offset_ms, 0.0);
        if (period.offset_ms >= period.end_ms) return;  // the recording has not begun yet

        const bool new_track = track_ != period.track.get();
        if (new_track) {
            track_ = period.track.get();
            read_pos_ = 0;
            carry_ = 0;
            primed_ = false;
        }
        if (new_track || !primed_ || period.seek_count != *period.last_seek_count) {
            align(*period.track, recording_start_ms, period.speed);
            *period.last_seek_count = period.seek_count;
        }

        const double elapsed_ms = (period.end_ms - period.offset_ms) - recording_start_ms;
        const double x = static_cast<double>(rate_) * elapsed_ms / 1000.0 + carry_;
        const double n = std::max(std::round(x), 0.0);
        carry_ = x - n;
        fill_stretch_input(*period.track, read_pos_, static_cast<std::size_t>(n));
        read_pos_ += n;

        const std::array<std::span<const float>, 2> inputs{std::span<const float>(input_left_),
                                                           std::span<const float>(input_right_)};
        const std::array<std::span<float>, 2> outputs{period.left, period.right};
        stretcher_.process(inputs, outputs);
    }

private:
    // Makes the output heard from now on start at `recording_ms` of the recording.
    void align(const BackingTrack& track, double recording_ms, double speed) {
        stretcher_.reset();
        const double in_latency = stretcher_.input_latency();
        const double out_latency = stretcher_.output_latency();
        read_pos_ = static_cast<double>(rate_) * recording_ms / 1000.0 + (out_latency * speed + in_latency);
        carry_ = 0;
        fill_stretch_input(track, read_pos_ - in_latency, static_cast<std::size_t>(in_latency));
        const std::array<std::span<const float>, 2> history{std::span<const float>(input_left_),
                                                            std::span<const float>(input_right_)};
        stretcher_.seek(history, speed);
        primed_ = true;
    }

    // Frames from device-rate position `start`, read from the recording at its own rate by linear
    // interpolation: the only rate conversion between the recording and the device.
    void fill_stretch_input(const BackingTrack& track, double start, std::size_t count) {
        input_left_.clear();
        input_right_.clear();
        const double step = static_cast<double>(track.rate) / static_cast<double>(rate_);
        for (std::size_t j = 0; j < count; ++j) {
            const auto [l, r] = read_sample_frame(track.left, track.right, step * (static_cast<double>(j) + start));
            input_left_.push_back(l);
            input_right_.push_back(r);
        }
    }

    Stretcher stretcher_;
    std::vector<float> input_left_;
    std::vector<float> input_right_;
    // Identity only: the render state's reference keeps the track alive while it plays, and a
    // replaced recording is freed by another thread, never in the callback.
    const BackingTrack* track_ = nullptr;
    double read_pos_ = 0;  // next recording position to feed, in device-rate frames
    double carry_ = 0;     // the fraction of a frame not yet fed
    std::uint32_t rate_;
    bool primed_ = false;  // aligned since this track arrived
};

}  // namespace

void load_recording(Player& player, const std::filesystem::path& path, const std::string& song_id) {
    std::shared_ptr<const BackingTrack> track;
    try {
        track = decode_track(path);
    } catch (const std::exception& e) {
        log::error(kLogTarget, "recording {}: {}", path.string(), error_text(e));
        return;
    }
    player.update([&](PlayerShared& shared) {
        if (shared.song_id != song_id) return;  // another song was loaded meanwhile
        shared.track = std::move(track);
        ++shared.seek_count;
    });
    // Audio discarded because another song was loaded is freed here, outside the player's lock.
}

void start_recording_load(std::shared_ptr<Player> player, std::filesystem::path path, std::string song_id) {
    spawn_thread("recording", [player = std::move(player), path = std::move(path), song_id = std::move(song_id)] {
        load_recording(*player, path, song_id);
    });
}

std::unique_ptr<RecordingRenderer> make_stretched_recording(std::uint32_t device_rate) {
    return std::make_unique<StretchedRecording>(device_rate);
}

}  // namespace vorneth
