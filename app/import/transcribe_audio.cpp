#include "app/import/transcribe_audio.h"

#include <fmt/format.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "app/import/finish.h"
#include "app/import/progress.h"
#include "app/notes/align.h"
#include "app/notes/document.h"
#include "app/state.h"
#include "base/error.h"
#include "base/saturate.h"
#include "base/unicode.h"
#include "core/decode.h"

namespace vorneth {

namespace {

constexpr std::uint32_t kModelRate = 44100;

std::int64_t rounded_ms(double value) { return saturate_cast<std::int64_t>(std::round(value)); }

class Resampler {
public:
    Resampler(std::uint32_t from, std::size_t channels) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        handle_ = soxr_create(from, kModelRate, static_cast<unsigned>(channels), &error, &io, &quality, nullptr);
        if (error) throw Error(fmt::format("resampler: {}", error));
    }
    ~Resampler() { soxr_delete(handle_); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Feeds `frames` frames (nullptr inputs flush) and returns how many frames came out.
    std::size_t process(const std::vector<const float*>& in, std::size_t frames, const std::vector<float*>& out,
                        std::size_t room) {
        std::size_t produced = 0;
        soxr_error_t error =
            soxr_process(handle_, in.empty() ? nullptr : in.data(), frames, nullptr,
                         reinterpret_cast<soxr_out_t>(const_cast<float**>(out.data())), room, &produced);
        if (error) throw Error(fmt::format("resampler: {}", error));
        return produced;
    }

private:
    soxr_t handle_ = nullptr;
};

bool event_order(const NoteEvent& a, const NoteEvent& b) { return event_before(a, b); }

void sort_events(std::vector<NoteEvent>& events) { std::stable_sort(events.begin(), events.end(), event_order); }

}  // namespace

std::vector<std::vector<float>> resample_to_44100(std::vector<std::vector<float>> channels, std::uint32_t rate) {
    if (rate == kModelRate || channels.empty()) return channels;
    const std::size_t chunk = std::max<std::size_t>(64, rate / 50);
    const std::size_t n = channels[0].size();
    const std::size_t target = static_cast<std::size_t>(static_cast<std::uint64_t>(n) * kModelRate / rate);
    const std::size_t room = chunk * kModelRate / rate + 64;

    Resampler resampler(rate, channels.size());
    std::vector<std::vector<float>> inputs(channels.size(), std::vector<float>(chunk));
    std::vector<std::vector<float>> outputs(channels.size(), std::vector<float>(room));
    std::vector<std::vector<float>> result(channels.size());
    for (auto& r : result) r.reserve(target + chunk);
    std::vector<const float*> in_ptrs;
    std::vector<float*> out_ptrs;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        in_ptrs.push_back(inputs[c].data());
        out_ptrs.push_back(outputs[c].data());
    }
    auto append = [&](std::size_t produced) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            result[c].insert(result[c].end(), outputs[c].begin(), outputs[c].begin() + static_cast<long>(produced));
        }
    };
    for (std::size_t position = 0; position < n; position += chunk) {
        const std::size_t end = std::min(position + chunk, n);
        for (std::size_t c = 0; c < channels.size(); ++c) {
            std::fill(inputs[c].begin(), inputs[c].end(), 0.0f);
            std::copy(channels[c].begin() + static_cast<long>(position), channels[c].begin() + static_cast<long>(end),
                      inputs[c].begin());
        }
        append(resampler.process(in_ptrs, chunk, out_ptrs, room));
    }
    // Drain what the converter still holds, until it has nothing more or the length is reached.
    while (result[0].size() < target) {
        const std::size_t produced = resampler.process({}, 0, out_ptrs, room);
        if (produced == 0) break;
        append(produced);
    }
    for (auto& r : result) {
        if (r.size() > target) r.resize(target);
    }
    return result;
}

TranscribedNotes notes_from_events(CandidateMap& candidates) {
    std::vector<NoteEvent> events;
    for (auto& [pitch, list] : candidates) {
        if (list.empty()) continue;
        list.back().is_final = true;
        for (const auto& event : list) {
            if (event.is_final) events.push_back(event);
        }
    }
    sort_events(events);
    std::map<std::int32_t, std::size_t> last_of_pitch;
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto [it, inserted] = last_of_pitch.try_emplace(events[i].pitch, i);
        if (!inserted) {
            NoteEvent& earlier = events[it->second];
            if (earlier.offset > events[i].onset) earlier.offset = events[i].onset;
            it->second = i;
        }
    }
    sort_events(events);

    TranscribedNotes out;
    for (const auto& event : events) {
        const std::int64_t start = rounded_ms(event.onset * 1000.0);
        const std::int64_t end = rounded_ms(event.offset * 1000.0);
        const std::int64_t duration = std::max<std::int64_t>(end - start, 1);
        if (event.pitch >= 0) {
            Note note;
            note.time = start;
            note.duration = duration;
            note.note = static_cast<std::uint8_t>(std::clamp(event.pitch, 21, 108));
            note.velocity = event.velocity;
            out.notes.push_back(note);
        } else {
            Pedal pedal;
            pedal.time = start;
            pedal.duration = duration;
            pedal.controller = static_cast<std::uint8_t>(
                std::clamp(-static_cast<std::int64_t>(event.pitch), std::int64_t{0}, std::int64_t{127}));
            pedal.value = event.velocity;
            out.pedals.push_back(pedal);
        }
    }
    return out;
}

std::int64_t duration_ms_of(std::size_t samples) {
    return rounded_ms(static_cast<double>(samples) * 1000.0 / static_cast<double>(kModelRate));
}

void transcribe_song_audio(platform::AppHandle& app, std::string_view song_id,
                           const std::filesystem::path& audio_path) {
    set_import_progress(app, song_id, import_stage::decoding, 0, 1);
    DecodedAudio decoded = decode_audio_file(audio_path);
    auto channels = resample_to_44100(std::move(decoded.channels), decoded.sample_rate);
    const std::int64_t duration_ms = duration_ms_of(channels[0].size());

    auto state = app_state(app);
    auto transcriber = state->transcriber;
    const std::string id(song_id);
    CandidateMap candidates;
    transcribe_offline(
        *transcriber, channels,
        [&app, &id](std::size_t done, std::size_t total) {
            set_import_progress(app, id, import_stage::transcribing, done, total);
        },
        candidates);
    channels.clear();

    TranscribedNotes raw = notes_from_events(candidates);
    const SongNotes finished = postprocess_notes(std::move(raw.notes), std::move(raw.pedals), state->hand_model.get());
    store_import_result(*state->db, song_id, to_valid_utf8(audio_path.string()), duration_ms,
                        song_notes_json(finished));
}

}  // namespace vorneth
