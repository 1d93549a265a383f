#pragma once
// Interval decoding: for each track, the set of non-overlapping (touching allowed) frame intervals
// with the greatest total score (a semi-Markov Viterbi pass), plus every one-frame event whose own
// score is positive. Scores of track c for the interval b..e (b <= e) are at
// (e * frames + b) * stride + c.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorneth {

struct Interval {
    std::uint32_t begin;
    std::uint32_t end;
    bool operator==(const Interval&) const = default;
};

struct ScoreMatrix {
    const float* scores;
    std::size_t frames;
    std::size_t stride;  // tracks per (e, b) cell
};

// The intervals of `track`, traced from `first_frame` on, in time order (a one-frame event before
// an interval starting on the same frame).
std::vector<Interval> decode_intervals(const ScoreMatrix& matrix, std::size_t track, std::size_t first_frame);

// The same for every track 0..stride-1 at once (one pass over the scores); first_frames per track.
std::vector<std::vector<Interval>> decode_all_tracks(const ScoreMatrix& matrix,
                                                     std::span<const std::size_t> first_frames);

}  // namespace vorneth
