#pragma once
// The sampled piano's voices: choosing a sample for a pitch and velocity, starting voices
// (at most 64, the oldest stolen), rendering them with their envelope, and turning chord notes
// into note-ons with their pedal-lengthened sounding time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/notes.h"
#include "core/player/score.h"
#include "core/player/soundfont.h"

namespace vorneth {

inline constexpr std::size_t kMaxVoices = 64;

// A note-on the clock found in this period.
struct ScheduledNote {
    double duration_ms = 0;    // wall-clock sounding length
    std::uint64_t offset = 0;  // frame within the period where it starts
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
};

struct Voice {
    std::shared_ptr<const SampleData> sample;
    double position = 0;  // in sample frames
    double step = 0;      // sample frames per output frame
    std::uint64_t start_delay = 0;
    double elapsed = 0;  // output frames since the voice started
    double hold = 0;
    double attack = 0;
    double tail = 0;
    double release_tau = 0;
    float gain = 0;
};

struct RegionPick {
    std::shared_ptr<const SampleData> sample;
    double ratio = 1;
    float gain = 0;
};

// The first region holding the pitch whose velocity layer is nearest (strictly nearer replaces).
std::optional<RegionPick> pick_region(std::span<const RegionSample> regions, std::uint8_t pitch, std::uint8_t velocity);

// Appends a voice, stealing the longest-sounding one when 64 already sound.
void start_voice(std::vector<Voice>& voices, const RegionPick& pick, std::uint32_t soundfont_rate,
                 std::uint32_t device_rate, double duration_ms, std::uint64_t start_delay);

// Linear interpolation between 16-bit frames; silence before the start and past the end.
std::pair<float, float> read_sample_frame(std::span<const std::int16_t> left, std::span<const std::int16_t> right,
                                          double x);
std::pair<float, float> read_sample_frame(const SampleData& sample, double x);

// Adds the voices into `left` and `right` (one period) and removes the voices that ended.
void render_voices(std::vector<Voice>& voices, std::span<float> left, std::span<float> right);

// One note-on per chord note; the sustain pedal lengthens a note up to 6 s in all.
void schedule_chord_notes(std::vector<ScheduledNote>& pending, std::span<const Note> notes,
                          std::span<const SustainInterval> sustain, double speed, std::uint64_t frame_offset,
                          std::size_t frames);

}  // namespace vorneth
