/*
 * Estimates one steady beat from the gaps between neighbouring chord onsets, then walks the onsets
 * with a predictor that follows small tempo drift. A coarse search picks a period, the median of
 * the gaps near it refines that, and the tracker returns snaps, each a chord index with a new
 * time. Notes change only after the tracking is over, and the sort comes last because the chord
 * spans index the notes in their earlier order.
 */
#include "app/notes/pulse.h"

#include <algorithm>
#include <cmath>

#include "app/notes/align.h"
#include "base/saturate.h"

namespace vorneth {

namespace {

constexpr double kMinIntervalMs = 120;
constexpr double kMaxIntervalMs = 600;
constexpr std::size_t kMinIntervals = 16;
constexpr double kPeriodStepMs = 10;
constexpr double kPeriodTolerance = 0.15;
// A period must explain at least this share of the intervals.
constexpr double kMinScoreShare = 0.25;
constexpr double kHitTolerance = 0.25;
constexpr double kLowestPeriodRatio = 0.7;
constexpr double kHighestPeriodRatio = 1.4;
constexpr double kPeriodAdaptation = 0.05;
constexpr double kAnchorPull = 0.3;
// A chord moves only once the beat has held for this many hits in a row.
constexpr int kHitsBeforeSnapping = 4;

std::vector<double> intervals_in_range(const std::vector<std::int64_t>& onsets) {
    std::vector<double> out;
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        const double d = static_cast<double>(onsets[i] - onsets[i - 1]);
        if (d >= kMinIntervalMs && d <= kMaxIntervalMs) out.push_back(d);
    }
    return out;
}

struct Candidate {
    double period = 0;
    double score = 0;
};

// A gap of twice the period counts half, as a beat without a chord. The strict comparison keeps
// the shortest of equally good periods, so the result can sit low: gaps of 500 ms already score in
// full at 440, where the tolerance is 66.
Candidate best_period(const std::vector<double>& intervals) {
    Candidate best;
    for (double p = kMinIntervalMs; p <= kMaxIntervalMs; p += kPeriodStepMs) {
        const double w = kPeriodTolerance * p;
        double score = 0;
        for (double d : intervals) {
            if (std::abs(d - p) <= w) {
                score += 1.0;
            } else if (std::abs(d - 2 * p) <= w) {
                score += 0.5;
            }
        }
        if (score > best.score) best = {p, score};
    }
    return best;
}

// The median of the intervals that the period explains (the upper middle for an even count).
double beat_period(const std::vector<double>& intervals, double period) {
    std::vector<double> near;
    for (double d : intervals) {
        if (std::abs(d - period) <= kPeriodTolerance * period) near.push_back(d);
    }
    std::sort(near.begin(), near.end());
    // Never empty here: a period matched only by doubled gaps would lose to the candidate at twice
    // its length, or at 600, which counts the same gaps in full.
    return near[near.size() / 2];
}

struct Snap {
    std::size_t chord = 0;
    std::int64_t time = 0;
};

std::vector<Snap> track_beat(const std::vector<std::int64_t>& onsets, double t0) {
    const double tolerance = kHitTolerance * t0;
    const double low = kLowestPeriodRatio * t0;
    const double high = kHighestPeriodRatio * t0;
    double period = t0;
    double anchor = static_cast<double>(onsets.front());
    int hits = 0;
    std::vector<Snap> snaps;
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        const double t = static_cast<double>(onsets[i]);
        // At least one beat ahead: an onset less than half a period after the anchor would
        // otherwise give k = 0 and a division by zero below.
        const double k = std::max(std::round((t - anchor) / period), 1.0);
        const double predicted = anchor + k * period;
        if (std::abs(t - predicted) > tolerance) {
            // A miss restarts the beat at this onset but keeps the learned period.
            hits = 0;
            anchor = t;
            continue;
        }
        if (++hits >= kHitsBeforeSnapping) snaps.push_back({i, saturate_cast<std::int64_t>(std::round(predicted))});
        // With a period of 500 and the anchor at 0, an onset at 520 lifts the period to 501 and
        // puts the anchor at 506, so one loose chord shifts the beat only slightly.
        const double observed = (t - anchor) / k;
        if (observed >= low && observed <= high) period += kPeriodAdaptation * (observed - period);
        anchor = predicted + kAnchorPull * (t - predicted);
    }
    return snaps;
}

}  // namespace

void apply_beat_pulse(std::vector<Note>& notes) {
    const auto chords = chord_spans(notes);
    std::vector<std::int64_t> onsets;
    onsets.reserve(chords.size());
    for (const auto& [start, end] : chords) onsets.push_back(notes[start].time);

    const std::vector<double> intervals = intervals_in_range(onsets);
    if (intervals.size() < kMinIntervals) return;
    const Candidate best = best_period(intervals);
    if (kMinScoreShare * static_cast<double>(intervals.size()) > best.score) return;

    for (const Snap& snap : track_beat(onsets, beat_period(intervals, best.period))) {
        const auto [start, end] = chords[snap.chord];
        for (std::size_t i = start; i < end; ++i) move_onset(notes[i], snap.time);
    }
    sort_notes(notes);
}

}  // namespace vorneth
