#include "core/player/render.h"

#include <algorithm>
#include <cmath>

namespace vorneth {

namespace {

constexpr unsigned kRightReverbSpread = 23;
constexpr float kReverbWet = 0.35f;
constexpr float kReverbDry = 0.9f;

void reset_buffer(std::vector<float>& buffer, std::size_t frames) {
    buffer.assign(frames, 0.0f);  // keeps the capacity of earlier periods
}

// Follows the record's track. The one let go of is only moved to the retired list: freeing it
// here would take the callback's time; with the list full it is kept one more period. The bell
// wakes the "player" thread to free it, which otherwise sleeps while nothing plays.
void follow_track(RenderState& state, SharedPlayer& player) {
    PlayerShared& shared = player.data;
    if (state.track == shared.track) return;
    if (state.track) {
        if (shared.retired_tracks.size() == shared.retired_tracks.capacity()) return;
        shared.retired_tracks.push_back(std::move(state.track));
        player.changed.ring();
    }
    state.track = shared.track;
}

// Steps 3 to 6 of a period: the only part that holds the player's lock. True when the clock ran.
bool run_clock(RenderState& state, std::size_t frames) {
    std::unique_lock lock(state.shared->mutex);
    PlayerShared& shared = state.shared->data;
    follow_track(state, *state.shared);
    if (shared.reset_count != state.last_reset_count) {
        state.last_reset_count = shared.reset_count;
        state.voices.clear();
    }
    if (!shared.playing || shared.any_waiting()) return false;

    const double start_ms = shared.position_ms;
    shared.step_clock(frames, state.rate, state.pending);
    if (!state.pending.empty()) {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& note : state.pending) {
            if (note.pitch < shared.key_struck_at.size()) shared.key_struck_at[note.pitch] = now;
        }
    }
    if (shared.source != PlaybackSource::recording || state.track != shared.track || !state.track || !state.recording) {
        return true;
    }
    // The state's own reference outlives the period's copy, so the callback never frees a track.
    RecordingPeriod period{start_ms,          shared.position_ms,     shared.offset_ms, shared.speed,
                           shared.seek_count, &state.last_seek_count, state.track,      state.rate,
                           state.rec_left,    state.rec_right};
    lock.unlock();
    state.recording->render(period);
    return true;
}

void run_piano(RenderState& state) {
    const Soundfont* soundfont = state.soundfont->get();
    if (soundfont == nullptr) return;  // previews wait in their queue; this period's notes are lost
    while (auto preview = state.previews->pop()) {
        if (auto pick = pick_region(soundfont->regions, preview->pitch, preview->velocity)) {
            start_voice(state.voices, *pick, soundfont->rate, state.rate, preview->duration_ms, 0);
        }
    }
    for (const auto& note : state.pending) {
        if (auto pick = pick_region(soundfont->regions, note.pitch, note.velocity)) {
            start_voice(state.voices, *pick, soundfont->rate, state.rate, note.duration_ms, note.offset);
        }
    }
    render_voices(state.voices, state.left, state.right);
}

void add_reverb(RenderState& state) {
    const std::size_t frames = std::min(state.left.size(), state.right.size());
    for (std::size_t i = 0; i < frames; ++i) {
        const float mono = (state.left[i] + state.right[i]) * 0.5f;
        state.left[i] = reverb_process(state.reverb_left, mono) * kReverbWet + state.left[i] * kReverbDry;
        state.right[i] = reverb_process(state.reverb_right, mono) * kReverbWet + state.right[i] * kReverbDry;
    }
}

void mark_sounding(RenderState& state) {
    state.silent_frames = 0;
    if (state.quiet) state.quiet->store(false);
}

float period_peak(const RenderState& state) {
    float peak = 0;
    for (const auto* side : {&state.left, &state.right}) {
        for (const float x : *side) peak = std::max(peak, std::abs(x));
    }
    return peak;
}

// Counts the silence after the period; the flag goes up once, with a ring, so the sleeping
// "player" thread sees it.
void follow_silence(RenderState& state, bool clock_ran, std::size_t frames) {
    if (clock_ran || !state.voices.empty() || period_peak(state) > kSilenceFloor) {
        mark_sounding(state);
        return;
    }
    state.silent_frames += frames;
    const auto quiet_after = static_cast<std::size_t>(kQuietSeconds * state.rate);
    if (!state.quiet || state.quiet->load() || state.silent_frames < quiet_after) return;
    state.quiet->store(true);
    state.shared->changed.ring();
}

void write_device(const RenderState& state, std::span<float> device, std::size_t frames) {
    const std::size_t channels = state.channels;
    for (std::size_t i = 0; i < frames; ++i) {
        float* frame = device.data() + i * channels;
        if (channels == 1) {
            frame[0] = (state.left[i] + state.right[i]) * 0.5f;
            continue;
        }
        frame[0] = state.left[i];
        frame[1] = state.right[i];
        std::fill(frame + 2, frame + channels, 0.0f);
    }
}

}  // namespace

RenderState::RenderState(std::uint32_t rate, std::uint16_t channels, std::shared_ptr<PreviewQueue> previews,
                         std::shared_ptr<SharedPlayer> shared, std::shared_ptr<SoundfontCell> soundfont,
                         std::shared_ptr<std::atomic<bool>> rebuild, std::unique_ptr<RecordingRenderer> recording,
                         std::shared_ptr<QuietFlag> quiet)
    : previews(std::move(previews)),
      rate(rate),
      channels(channels),
      reverb_left(new_reverb(rate, 0)),
      reverb_right(new_reverb(rate, kRightReverbSpread)),
      recording(std::move(recording)),
      shared(std::move(shared)),
      soundfont(std::move(soundfont)),
      limiter(rate),
      rebuild(std::move(rebuild)),
      quiet(std::move(quiet)) {
    voices.reserve(kMaxVoices);
    pending.reserve(kMaxVoices);
}

void render_audio(RenderState& state, std::span<float> device, std::size_t frames) {
    if (frames == 0) return;
    state.pending.clear();
    for (auto* buffer : {&state.left, &state.right, &state.rec_left, &state.rec_right}) reset_buffer(*buffer, frames);

    // Cleared before the previews are taken, so that whoever sees the queue empty also sees the
    // output is not quiet.
    if (!state.previews->empty()) mark_sounding(state);
    const bool clock_ran = run_clock(state, frames);
    run_piano(state);
    add_reverb(state);
    for (std::size_t i = 0; i < frames; ++i) {
        state.left[i] += state.rec_left[i];
        state.right[i] += state.rec_right[i];
    }
    state.limiter.process(state.left, state.right);
    follow_silence(state, clock_ran, frames);
    write_device(state, device, frames);
}

}  // namespace vorneth
