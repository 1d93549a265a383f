#pragma once
// Offline transcription of a whole recording: overlapping 16-second windows 8.01 s apart, the core
// model on each (features made by a front-end thread meanwhile), interval decoding per track, the
// heads for velocity and refined times, and the windows' events stitched into one list per track.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "transcribe/weights.h"

namespace vorneth {

inline constexpr std::size_t kTracks = 90;
inline constexpr std::size_t kSegmentHop = 353280;  // 345 frames

struct NoteEvent {
    double onset = 0.0;  // seconds of the recording
    double offset = 0.0;
    std::int32_t pitch = 0;  // 21..108 for keys, -64 sustain pedal, -67 soft pedal
    std::uint8_t velocity = 0;
    bool has_onset = false;
    bool is_final = false;

    bool operator==(const NoteEvent&) const = default;
};

// Onset, then offset (IEEE total order), then pitch.
bool event_before(const NoteEvent& a, const NoteEvent& b);

// Pitch code -> that track's events in time order.
using CandidateMap = std::map<std::int32_t, std::vector<NoteEvent>>;
// (windows done, windows in all), called on the transcribing thread after each window.
using ProgressFn = std::function<void(std::size_t, std::size_t)>;

// Number of windows for n samples per channel: ceil((n + 705600) / 353280).
std::size_t segment_count(std::size_t samples);

class FeatureStream;

// Where a recording comes from: called once on the front-end thread, it pushes the whole
// recording at 44.1 kHz into the stream piece by piece and returns at its end.
using RecordingSource = std::function<void(FeatureStream&)>;

// Transcribes a recording while its source delivers it, into `out`: the front end keeps 16 s of
// it and the model loop one window, so memory stays the same whatever the length. The progress
// total counts the windows of the length the source declares (`FeatureStream::declare_length`)
// until the real length is known; the last report is exact. Returns the recording's samples
// per channel. Throws what the source threw, or TranscribeError; on failure `out` holds the
// events merged so far.
std::size_t transcribe_recording(const Transcriber& transcriber, const RecordingSource& source,
                                 const ProgressFn& progress, CandidateMap& out);

// Transcribes `channels` (44.1 kHz, equal lengths) into `out`. Throws TranscribeError; on failure
// `out` holds the events merged so far.
void transcribe_offline(const Transcriber& transcriber, std::span<const std::vector<float>> channels,
                        const ProgressFn& progress, CandidateMap& out);

}  // namespace vorneth
