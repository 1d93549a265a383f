#include "core/player/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/player/saturating.h"

namespace vorneth {

namespace {

constexpr double kAttackSeconds = 0.003;
constexpr double kMinHoldSeconds = 0.05;
constexpr double kTailSeconds = 0.6;
constexpr double kReleaseTauSeconds = 0.12;
constexpr std::int64_t kMaxPedalLengthMs = 6000;
constexpr float kVelocityCurve = 0.73f;

constexpr float kSampleScale = 1.0f / 32767.0f;

// floor(position) + 1 >= length is position >= length - 1, as positions are never negative.
bool voice_finished(const Voice& voice) {
    return voice.elapsed >= voice.attack + voice.hold + voice.tail ||
           voice.position + 1 >= static_cast<double>(voice.sample->left.size());
}

// A voice's read head over its sample.
struct Cursor {
    const std::int16_t* left;
    const std::int16_t* right;
    double last;  // reading at or past this position means the sample ran out
    double step;
    double position;
};

// Adds frame k (+ fraction f) of the sample, times g, into one output frame.
inline void add_frame(const Cursor& c, std::size_t k, float f, float g, float& left, float& right) {
    const float l0 = c.left[k] * kSampleScale, l1 = c.left[k + 1] * kSampleScale;
    const float r0 = c.right[k] * kSampleScale, r1 = c.right[k + 1] * kSampleScale;
    left += (l0 + (l1 - l0) * f) * g;
    right += (r0 + (r1 - r0) * f) * g;
}

// Frames that surely stay inside the sample from the cursor, at most `count`. Two frames of
// margin absorb the rounding of the running sum against the product.
std::size_t frames_inside(const Cursor& c, std::size_t count) {
    const double room = c.step > 0 ? (c.last - c.position) / c.step - 2 : 0;
    if (room <= 0) return 0;
    return room < static_cast<double>(count) ? static_cast<std::size_t>(room) : count;
}

// Mixes up to `count` frames with the gains `next_gain` yields; returns how many it mixed
// (fewer when the sample ran out). One envelope phase per call keeps the loop free of branches
// on the phase. Inside the sample the read head runs in 32.32 fixed point, without the end
// check or a float-to-index conversion per frame; its rounding stays far below a frame.
template <typename NextGain>
std::size_t mix(Cursor& c, float* left, float* right, std::size_t count, NextGain next_gain) {
    constexpr double kOne = 4294967296.0;
    const std::size_t inside = frames_inside(c, count);
    std::size_t n = 0;
    if (inside > 0) {
        auto head = static_cast<std::uint64_t>(c.position * kOne);
        const auto advance = static_cast<std::uint64_t>(c.step * kOne);
        for (; n < inside; ++n, head += advance) {
            const float f = static_cast<float>(static_cast<std::uint32_t>(head)) * static_cast<float>(1.0 / kOne);
            add_frame(c, static_cast<std::size_t>(head >> 32), f, next_gain(), left[n], right[n]);
        }
        c.position = static_cast<double>(head) / kOne;
    }
    for (; n < count; ++n, c.position += c.step) {
        if (c.position >= c.last) return n;
        const auto k = static_cast<std::size_t>(c.position);
        add_frame(c, k, static_cast<float>(c.position - static_cast<double>(k)), next_gain(), left[n], right[n]);
    }
    return count;
}

// Frames from `elapsed` (a whole number) while it stays below `limit`.
std::size_t frames_below(double elapsed, double limit) {
    return elapsed < limit ? static_cast<std::size_t>(std::ceil(limit - elapsed)) : 0;
}

// The hot loop of the renderer, phase by phase: attack, hold, then a release that decays by a
// constant factor per frame from one exp per period.
void render_voice(Voice& voice, std::span<float> left, std::span<float> right) {
    const std::size_t frames = std::min(left.size(), right.size());
    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(frames, voice.start_delay));
    voice.start_delay -= skip;
    Cursor cursor{voice.sample->left.data(), voice.sample->right.data(),
                  static_cast<double>(voice.sample->left.size()) - 1, voice.step, voice.position};
    const double release_start = voice.attack + voice.hold;
    const double end = release_start + voice.tail;
    const float gain = voice.gain;
    std::size_t i = skip;
    auto run_phase = [&](double limit, auto next_gain) {
        const std::size_t want = std::min(frames_below(voice.elapsed, limit), frames - i);
        const std::size_t done = mix(cursor, left.data() + i, right.data() + i, want, next_gain);
        voice.elapsed += static_cast<double>(done);
        i += done;
        return done == want;  // false: the sample ran out
    };
    double ramp = voice.elapsed / voice.attack;
    const double ramp_step = 1.0 / voice.attack;
    double release = std::exp(-(std::max(voice.elapsed, release_start) - release_start) / voice.release_tau);
    const double decay = std::exp(-1.0 / voice.release_tau);
    const bool attack_done = run_phase(voice.attack, [&] {
        const float g = static_cast<float>(ramp) * gain;
        ramp += ramp_step;
        return g;
    });
    const bool hold_done = attack_done && run_phase(release_start, [&] { return gain; });
    if (hold_done) {
        run_phase(end, [&] {
            const float g = static_cast<float>(release) * gain;
            release *= decay;
            return g;
        });
    }
    voice.position = cursor.position;
}

}  // namespace

std::optional<RegionPick> pick_region(std::span<const RegionSample> regions, std::uint8_t pitch,
                                      std::uint8_t velocity) {
    const RegionSample* best = nullptr;
    int best_distance = 0;
    for (const RegionSample& region : regions) {
        if (pitch < region.lokey || pitch > region.hikey) continue;
        const int distance = std::abs(region.lovel + region.hivel - 2 * velocity);
        if (best == nullptr || distance < best_distance) {
            best = &region;
            best_distance = distance;
        }
    }
    if (best == nullptr) return std::nullopt;
    const double ratio = std::exp2((static_cast<double>(pitch) - static_cast<double>(best->pitch)) / 12.0);
    const float v = static_cast<float>(velocity) / 127.0f;
    const float gain = kVelocityCurve * v * v + (1.0f - kVelocityCurve);
    return RegionPick{best->sample, ratio, gain};
}

void start_voice(std::vector<Voice>& voices, const RegionPick& pick, std::uint32_t soundfont_rate,
                 std::uint32_t device_rate, double duration_ms, std::uint64_t start_delay) {
    if (voices.size() >= kMaxVoices) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < voices.size(); ++i) {
            if (voices[i].elapsed >= voices[oldest].elapsed) oldest = i;
        }
        voices[oldest] = std::move(voices.back());
        voices.pop_back();
    }
    const double rate = device_rate;
    Voice voice;
    voice.sample = pick.sample;
    voice.step = static_cast<double>(soundfont_rate) / rate * pick.ratio;
    voice.start_delay = start_delay;
    voice.hold = std::max(duration_ms / 1000.0, kMinHoldSeconds) * rate;
    voice.attack = kAttackSeconds * rate;
    voice.tail = kTailSeconds * rate;
    voice.release_tau = kReleaseTauSeconds * rate;
    voice.gain = pick.gain;
    voices.push_back(std::move(voice));
}

std::pair<float, float> read_sample_frame(std::span<const std::int16_t> left, std::span<const std::int16_t> right,
                                          double x) {
    if (!(x >= 0) || std::floor(x) + 1 >= static_cast<double>(left.size())) return {0.0f, 0.0f};
    const auto k = static_cast<std::size_t>(x);
    const auto f = static_cast<float>(x - static_cast<double>(k));
    auto lerp = [&](std::span<const std::int16_t> channel) {
        const float a = static_cast<float>(channel[k]) / 32767.0f;
        const float b = static_cast<float>(channel[k + 1]) / 32767.0f;
        return a + (b - a) * f;
    };
    return {lerp(left), lerp(right)};
}

std::pair<float, float> read_sample_frame(const SampleData& sample, double x) {
    return read_sample_frame(sample.left, sample.right, x);
}

void render_voices(std::vector<Voice>& voices, std::span<float> left, std::span<float> right) {
    for (Voice& voice : voices) render_voice(voice, left, right);
    std::erase_if(voices, voice_finished);
}

void schedule_chord_notes(std::vector<ScheduledNote>& pending, std::span<const Note> notes,
                          std::span<const SustainInterval> sustain, double speed, std::uint64_t frame_offset,
                          std::size_t frames) {
    for (const Note& note : notes) {
        const std::int64_t start = note.time;
        const std::int64_t end = saturating_add(start, note.duration);
        std::int64_t sounding_end = end;
        for (const auto& [pedal_start, pedal_end] : sustain) {
            if (pedal_start <= end && pedal_end > start) sounding_end = std::max(sounding_end, pedal_end);
        }
        const std::int64_t length =
            std::min(saturating_sub(sounding_end, start), std::max(note.duration, kMaxPedalLengthMs));
        const std::uint64_t last_frame = frames == 0 ? 0 : frames - 1;
        pending.push_back(ScheduledNote{static_cast<double>(length) / speed, std::min(frame_offset, last_frame),
                                        note.note, note.velocity});
    }
}

}  // namespace vorneth
