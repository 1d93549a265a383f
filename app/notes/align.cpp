/*
 * Cleans up the timing of a note list in several passes that edit the vector in place. Nearby
 * onsets are grouped and moved to their median, then the releases within each group are clustered
 * the same way. Late notes of frequent pitch pairs are then pulled into the chord before them, the
 * beat pulse is applied, and a hand model, if given, assigns hands and fingers. The passes work on
 * indices and on neighbours in time, so they need sorted notes, and sorting is repeated after
 * passes that move onsets.
 */
#include "app/notes/align.h"

#include <algorithm>
#include <limits>

#include "app/notes/fingering.h"
#include "app/notes/hands.h"
#include "app/notes/pulse.h"

namespace vorneth {

namespace {

// Onset groups: a note joins while it is close to the previous member and to the first one.
constexpr std::int64_t kOnsetStepMs = 35;
// Stops small steps from chaining without end: onsets 0, 30, 60 and 90 are each 30 apart, but 90
// exceeds the span from 0 and starts a new group.
constexpr std::int64_t kOnsetSpanMs = 70;
// A group this wide with strictly rising or falling pitches is an arpeggio and kept as played.
constexpr std::size_t kArpeggioMinNotes = 4;
constexpr std::int64_t kArpeggioMinSpanMs = 40;
constexpr std::int64_t kReleaseStepMs = 40;
constexpr std::uint64_t kFrequentPairCount = 3;
// How far after a chord a note of a frequent pair is pulled into it.
constexpr std::int64_t kCompletionReachMs = 80;

// Addition overflows only when both operands have the same sign, so the sign of b tells which
// limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Here the test is reversed, because subtracting a negative b can only overflow upwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t end_of(const Note& n) { return saturating_add(n.time, n.duration); }

// An end too close to the start, or before it, is pushed out to start plus kMinDurationMs.
void set_end(Note& n, std::int64_t end) { n.duration = std::max(saturating_sub(end, n.time), kMinDurationMs); }

// Needs notes sorted by time, since each note is compared only with the latest group.
std::vector<std::vector<std::size_t>> onset_groups(const std::vector<Note>& notes) {
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (!groups.empty()) {
            auto& group = groups.back();
            const std::int64_t t = notes[i].time;
            if (t - notes[group.back()].time <= kOnsetStepMs && t - notes[group.front()].time <= kOnsetSpanMs) {
                group.push_back(i);
                continue;
            }
        }
        groups.push_back({i});
    }
    return groups;
}

// One repeated pitch clears both flags, so the run must be strictly monotonic. Pitches 60, 64, 67,
// 72 at 0, 15, 30, 45 ms qualify: four notes, 45 ms wide, rising.
bool is_arpeggio(const std::vector<Note>& notes, const std::vector<std::size_t>& group) {
    if (group.size() < kArpeggioMinNotes) return false;
    if (notes[group.back()].time - notes[group.front()].time < kArpeggioMinSpanMs) return false;
    bool rising = true;
    bool falling = true;
    for (std::size_t k = 1; k < group.size(); ++k) {
        const auto before = notes[group[k - 1]].note;
        const auto after = notes[group[k]].note;
        rising = rising && after > before;
        falling = falling && after < before;
    }
    return rising || falling;
}

// Takes the group by value because it reorders the indices by end time. Gaps are measured from the
// previous end, with no limit on the whole cluster: ends 100, 135 and 170 form one cluster and all
// become 135.
void align_releases(std::vector<Note>& notes, std::vector<std::size_t> group) {
    std::stable_sort(group.begin(), group.end(),
                     [&](std::size_t a, std::size_t b) { return end_of(notes[a]) < end_of(notes[b]); });
    std::vector<std::size_t> cluster;
    const auto close_cluster = [&] {
        if (cluster.size() >= 2) {
            std::vector<std::int64_t> ends;
            for (std::size_t i : cluster) ends.push_back(end_of(notes[i]));
            // The median is taken from a copy of the ends before any of them is rewritten.
            const std::int64_t e = median_ms(std::move(ends));
            for (std::size_t i : cluster) set_end(notes[i], e);
        }
        cluster.clear();
    };
    for (std::size_t i : group) {
        if (!cluster.empty() && end_of(notes[i]) - end_of(notes[cluster.back()]) > kReleaseStepMs) close_cluster();
        cluster.push_back(i);
    }
    // The last cluster has no following gap to close it.
    close_cluster();
}

void align_onset_groups(std::vector<Note>& notes) {
    for (const auto& group : onset_groups(notes)) {
        if (group.size() < 2 || is_arpeggio(notes, group)) continue;
        std::vector<std::int64_t> times;
        for (std::size_t i : group) times.push_back(notes[i].time);
        const std::int64_t m = median_ms(std::move(times));
        // Ends survive this move except where the minimum duration applies, so align_releases
        // still works on the played releases.
        for (std::size_t i : group) move_onset(notes[i], m);
        align_releases(notes, group);
    }
}

// Pitch pairs that sound together in at least kFrequentPairCount chords, as a 256 x 256 table.
class FrequentPairs {
public:
    explicit FrequentPairs(const std::vector<Note>& notes) : counts_(256 * 256, 0) {
        std::vector<std::uint8_t> pitches;
        for (const auto& [start, end] : chord_spans(notes)) {
            pitches.clear();
            for (std::size_t i = start; i < end; ++i) pitches.push_back(notes[i].note);
            // Sorting puts the lower pitch first, as index() expects, and unique makes a pitch
            // struck twice in one chord count once.
            std::sort(pitches.begin(), pitches.end());
            pitches.erase(std::unique(pitches.begin(), pitches.end()), pitches.end());
            for (std::size_t i = 0; i < pitches.size(); ++i) {
                for (std::size_t j = i + 1; j < pitches.size(); ++j) {
                    if (++counts_[index(pitches[i], pitches[j])] == kFrequentPairCount) any_ = true;
                }
            }
        }
    }
    bool any() const { return any_; }
    bool frequent(std::uint8_t a, std::uint8_t b) const {
        return counts_[index(std::min(a, b), std::max(a, b))] >= kFrequentPairCount;
    }

private:
    // Each unordered pair has one cell, with the low pitch as the row: 60 and 64 map to 60 * 256 +
    // 64 = 15424.
    static std::size_t index(std::uint8_t low, std::uint8_t high) { return std::size_t{low} * 256 + high; }
    std::vector<std::uint64_t> counts_;
    bool any_ = false;
};

// Pulls notes that closely follow a chord into it when they form a frequent pair with one of its
// pitches: a transcription often hears one note of a habitual chord a little late.
void complete_chords(std::vector<Note>& notes) {
    // Counted once before any note moves, so pulling notes in does not change which pairs are
    // frequent.
    const FrequentPairs pairs(notes);
    if (!pairs.any()) return;
    std::vector<std::uint8_t> cluster;
    std::size_t q = 0;
    while (q < notes.size()) {
        const std::int64_t r = notes[q].time;
        std::size_t m = q + 1;
        while (m < notes.size() && notes[m].time - r <= kChordWindowMs) ++m;
        cluster.clear();
        for (std::size_t i = q; i < m; ++i) cluster.push_back(notes[i].note);
        // Looks at notes past the chord window but within reach of its first onset. With 60 at
        // 1000 and 67 at 1060 lasting 240, a frequent pair moves 67 to 1000 and its duration grows
        // to 300.
        for (std::size_t u = m; u < notes.size() && notes[u].time - r <= kCompletionReachMs; ++u) {
            const std::uint8_t pitch = notes[u].note;
            const bool pairs_with_cluster =
                std::any_of(cluster.begin(), cluster.end(), [&](std::uint8_t c) { return pairs.frequent(c, pitch); });
            if (!pairs_with_cluster) continue;
            // A pitch the chord already holds is a new strike of the same key and stays where it
            // is.
            if (std::find(cluster.begin(), cluster.end(), pitch) != cluster.end()) continue;
            move_onset(notes[u], r);
        }
        q = m;
    }
    // Pulled notes kept their old index during the scan, so time order is restored only here.
    sort_notes(notes);
}

void assign_hands_and_fingers(std::vector<Note>& notes, HandModel& model) {
    const std::vector<HandLogits> rows = predict_hands(model, notes);
    split_hands(notes, rows);
    // Cleared after the split so that suggest_fingering starts with no finger set on any note.
    for (auto& n : notes) n.finger = 0;
    suggest_fingering(notes, rows);
}

}  // namespace

// Distance is measured from the chord's first onset, not the previous note: onsets 0, 20 and 40
// give [0, 2) and [2, 3). Notes must be sorted; an empty input gives no spans.
std::vector<std::pair<std::size_t, std::size_t>> chord_spans(std::span<const Note> notes) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (notes.empty()) return spans;
    std::size_t start = 0;
    for (std::size_t i = 1; i < notes.size(); ++i) {
        if (notes[i].time - notes[start].time <= kChordWindowMs) continue;
        spans.emplace_back(start, i);
        start = i;
    }
    spans.emplace_back(start, notes.size());
    return spans;
}

std::vector<std::vector<std::size_t>> chord_index_groups(std::span<const Note> notes) {
    std::vector<std::vector<std::size_t>> groups;
    for (const auto& [start, end] : chord_spans(notes)) {
        auto& group = groups.emplace_back();
        for (std::size_t i = start; i < end; ++i) group.push_back(i);
    }
    return groups;
}

std::int64_t median_ms(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    if (values.size() % 2 == 1) return values[mid];
    // Summed in 128 bits so extreme values cannot overflow; division truncates toward zero.
    return static_cast<std::int64_t>((static_cast<__int128>(values[mid - 1]) + values[mid]) / 2);
}

void move_onset(Note& note, std::int64_t start) {
    // Read before the time changes, since the end is derived from it. A note at 100 lasting 50 and
    // moved to 140 would keep only 10 ms, so it gets 30 and ends at 170.
    const std::int64_t end = end_of(note);
    note.time = start;
    set_end(note, end);
}

SongNotes postprocess_notes(std::vector<Note> notes, std::vector<Pedal> pedals, HandModel* hand_model) {
    sort_notes(notes);
    align_onset_groups(notes);
    // Onsets were just rewritten, and complete_chords relies on sorted notes.
    sort_notes(notes);
    complete_chords(notes);
    apply_beat_pulse(notes);
    // Runs after the timing passes so the model sees the adjusted onsets; without a model or notes
    // the step is skipped.
    if (hand_model != nullptr && !notes.empty()) assign_hands_and_fingers(notes, *hand_model);
    return shift_to_lead_in(std::move(notes), std::move(pedals));
}

}  // namespace vorneth
