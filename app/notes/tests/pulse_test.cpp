#include "app/notes/pulse.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vorneth {
namespace {

// One chord of two notes (the second 10 ms later) at each onset.
std::vector<Note> chords_at(const std::vector<std::int64_t>& onsets, std::int64_t duration) {
    std::vector<Note> notes;
    for (std::int64_t t : onsets) {
        notes.push_back(Note{t, duration, 60, false, 80, 0, false});
        notes.push_back(Note{t + 10, duration, 64, false, 80, 0, false});
    }
    return notes;
}

std::vector<std::int64_t> grid(int count, std::int64_t period) {
    std::vector<std::int64_t> onsets;
    for (int i = 0; i < count; ++i) onsets.push_back(i * period);
    return onsets;
}

// Indices of the chords whose notes were snapped: on a grid a snapped chord keeps its onset,
// so the only trace is its 10 ms notes raised to 30 ms.
std::set<std::size_t> snapped_chords(const std::vector<Note>& notes) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (notes[i].duration == 30) out.insert(i / 2);
    }
    return out;
}

std::set<std::size_t> range(std::size_t from, std::size_t to) {
    std::set<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.insert(i);
    return out;
}

TEST(BeatPulse, SnapsFromTheFourthHitInARow) {
    std::vector<std::int64_t> late150 = grid(20, 500);
    late150[8] += 150;
    std::set<std::size_t> around_miss = range(4, 8);
    around_miss.merge(range(13, 20));

    const struct {
        const char* name;
        std::vector<std::int64_t> onsets;
        std::set<std::size_t> snapped;
    } cases[] = {
        {"16 chords have only 15 intervals", grid(16, 500), {}},
        {"17 chords: steady from the fourth hit", grid(17, 500), range(4, 17)},
        {"intervals beyond 600 ms never count", grid(40, 700), {}},
        {"a 300 ms beat", grid(20, 300), range(4, 20)},
        {"a chord 150 ms late restarts the count", late150, around_miss},
    };
    for (const auto& c : cases) {
        std::vector<Note> notes = chords_at(c.onsets, 10);
        apply_beat_pulse(notes);
        EXPECT_EQ(snapped_chords(notes), c.snapped) << c.name;
    }
}

// Onsets that follow one another by these intervals, from 0.
std::vector<std::int64_t> onsets_by(const std::vector<std::vector<std::int64_t>>& runs) {
    std::vector<std::int64_t> onsets = {0};
    for (const auto& run : runs) {
        for (std::int64_t interval : run) onsets.push_back(onsets.back() + interval);
    }
    return onsets;
}

// Where the period search's acceptance and its tie rule decide what moves. Worked by hand:
// - 16 intervals (4 each of 440, 170, 120 and 590 ms) score at most 4 for any period, exactly a
//   quarter; the first best period, 120 ms, wins, so the 120 ms chords hit from chord 9 on and
//   the 590 ms ones (about five beats) keep hitting while the period drifts to 119.9 ms.
// - 32 spread intervals score at most 7 for any period, under a quarter: nothing moves, although
//   tracking the best period (150 ms, beat 165 ms) would snap chords 8, 9, 10 and 19.
// - 8 intervals of 200 ms then 8 of 560 ms: 180 ms and 490 ms both explain 8 intervals, the
//   smaller wins, so the beat is 200 ms and chord 9 (2160 ms, three beats on) moves to 2200 ms.
TEST(BeatPulse, AcceptsAQuarterOfTheIntervalsAndPrefersTheShorterPeriodOnTies) {
    const auto times = [](const std::vector<std::int64_t>& onsets, std::map<std::size_t, std::int64_t> moved) {
        std::vector<std::int64_t> out;
        for (std::size_t c = 0; c < onsets.size(); ++c) out.push_back(moved.count(c) ? moved[c] : onsets[c]);
        return out;
    };
    const std::vector<std::int64_t> quarter =
        onsets_by({{440, 440, 440, 440, 170, 170, 170, 170, 120, 120, 120, 120, 590, 590, 590, 590}});
    const std::vector<std::int64_t> spread =
        onsets_by({{125, 125, 125, 135, 140, 160, 165, 165, 165, 185, 220, 235, 235, 245, 260, 305,
                    315, 330, 335, 360, 385, 395, 420, 430, 445, 465, 515, 520, 575, 590, 590, 600}});
    const std::vector<std::int64_t> tie =
        onsets_by({std::vector<std::int64_t>(8, 200), std::vector<std::int64_t>(8, 560)});
    const struct {
        const char* name;
        std::vector<std::int64_t> onsets;
        std::vector<std::int64_t> after;
        std::set<std::size_t> snapped;
    } cases[] = {
        {"exactly a quarter", quarter, times(quarter, {{13, 3520}, {14, 4117}, {15, 4710}, {16, 5302}}), range(12, 17)},
        {"under a quarter", spread, spread, {}},
        {"a tie", tie, times(tie, {{9, 2200}}), range(4, 10)},
    };
    for (const auto& c : cases) {
        std::vector<Note> notes = chords_at(c.onsets, 10);
        apply_beat_pulse(notes);
        std::vector<std::int64_t> after;
        for (std::size_t i = 0; i < notes.size(); i += 2) after.push_back(notes[i].time);
        EXPECT_EQ(after, c.after) << c.name;
        EXPECT_EQ(snapped_chords(notes), c.snapped) << c.name;
    }
}

TEST(BeatPulse, MovesLateChordsOntoTheGridKeepingTheirEnds) {
    std::vector<std::int64_t> onsets = grid(20, 500);
    onsets[8] += 100;
    std::vector<Note> notes = chords_at(onsets, 200);
    apply_beat_pulse(notes);

    // The late chord is a hit and moves onto its prediction; the anchor moves only 30 ms toward
    // it and the period adapts, so the following predictions drift back to the played grid.
    const std::vector<std::int64_t> expected = {0,    0,    0,    0,    2000, 2500, 3000, 3500, 4000, 4535,
                                                5028, 5521, 6016, 6511, 7007, 7504, 8002, 8500, 8999, 9498};
    ASSERT_EQ(notes.size(), 40u);
    for (std::size_t c = 0; c < expected.size(); ++c) {
        const std::int64_t played = onsets[c];
        for (std::size_t k = 0; k < 2; ++k) {
            const Note& n = notes[2 * c + k];
            const std::int64_t start = played + static_cast<std::int64_t>(10 * k);
            const std::int64_t want = c < 4 ? start : expected[c];  // the first four are never moved
            EXPECT_EQ(n.time, want) << "chord " << c;
            EXPECT_EQ(n.duration, std::max<std::int64_t>(start + 200 - want, 30)) << "chord " << c;
        }
    }
}

TEST(BeatPulse, LeavesUnsortedChordOrderSorted) {
    // Snapping both notes of a chord to one time re-sorts them by pitch.
    std::vector<Note> notes;
    for (std::int64_t t : grid(20, 500)) {
        notes.push_back(Note{t, 100, 72, false, 80, 0, false});
        notes.push_back(Note{t + 20, 100, 48, false, 80, 0, false});
    }
    apply_beat_pulse(notes);
    for (std::size_t c = 4; c < 20; ++c) {
        EXPECT_EQ(notes[2 * c].note, 48);
        EXPECT_EQ(notes[2 * c + 1].note, 72);
        EXPECT_EQ(notes[2 * c].time, notes[2 * c + 1].time);
    }
    EXPECT_EQ(notes[0].note, 72);
}

}  // namespace
}  // namespace vorneth
