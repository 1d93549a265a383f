#pragma once
// The audio half of every import: decode, bring to 44.1 kHz, transcribe, turn the events into
// notes and pedals, post-process, and store the song as ready.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/notes.h"
#include "platform/shell/app_handle.h"
#include "transcribe/segment.h"

namespace vorneth {

void transcribe_song_audio(platform::AppHandle& app, std::string_view song_id, const std::filesystem::path& audio_path);

// Decodes the file and brings every channel to 44100 Hz.
std::vector<std::vector<float>> decode_at_44100(const std::filesystem::path& audio_path);

// Decodes the file, brings it to 44100 Hz and transcribes it on the way, holding seconds of the
// recording whatever its length (the decoding runs on the transcription's front-end thread).
// Returns the recording's samples per channel at 44100 Hz. Throws the decoder's, the
// converter's and the engine's errors unchanged.
std::size_t transcribe_audio_file(const Transcriber& transcriber, const std::filesystem::path& audio_path,
                                  const ProgressFn& progress, CandidateMap& out);

// Converts every channel to 44100 Hz in input chunks of max(64, rate / 50) frames; the result
// has at most floor(n * 44100 / rate) samples per channel.
std::vector<std::vector<float>> resample_to_44100(std::vector<std::vector<float>> channels, std::uint32_t rate);

struct TranscribedNotes {
    std::vector<Note> notes;
    std::vector<Pedal> pedals;
};
// The final events of every track, sorted, with overlapping repeats of one key clipped, as
// notes and pedals in whole milliseconds.
TranscribedNotes notes_from_events(CandidateMap& candidates);

// Milliseconds for a count of samples at 44.1 kHz, rounded half away from zero.
std::int64_t duration_ms_of(std::size_t samples);

}  // namespace vorneth
