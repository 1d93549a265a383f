/*
 * Pins the chord alignment and post-processing rules with small sets of input notes and exact
 * expected values. Two tests run the whole of postprocess_notes and take its time offset off
 * again, so their tables stay on the input's timeline; the others check the grouping and median
 * helpers directly, and the offset itself. No test passes a hand model, so the hands stay as
 * given.
 */
#include "app/notes/align.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vorneth {
namespace {

struct In {
    std::int64_t time;
    std::int64_t duration;
    int pitch;
};

struct Out {
    std::int64_t time;
    std::int64_t duration;
    int pitch;
    bool operator==(const Out&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Out& o) {
    return os << "{" << o.time << ", " << o.duration << ", " << o.pitch << "}";
}

std::vector<Note> make_notes(const std::vector<In>& in) {
    std::vector<Note> notes;
    for (const In& n : in)
        notes.push_back(Note{n.time, n.duration, static_cast<std::uint8_t>(n.pitch), false, 80, 0, false});
    return notes;
}

// Post-processed without a hand model, back on the input's timeline.
std::vector<Out> processed(const std::vector<In>& in) {
    const SongNotes song = postprocess_notes(make_notes(in), {}, nullptr);
    std::vector<Out> out;
    for (const Note& n : song.notes) out.push_back({n.time - song.offset_ms, n.duration, n.note});
    return out;
}

// Neighbours up to 35 ms apart join while the group stays within 70 ms of its first note. Ends
// stay put when starts move: 1000 and 1031 meet at 1015, so the note ending at 1331 gets 316. For
// the four notes at 100, short ones are first raised to 30 ms; the ends 130, 130, 140 and 150 then
// have the median 135, and each duration becomes 35. In the last case a start moved from 0 to 15
// would leave 25 ms, so the minimum of 30 applies.
TEST(ChordAlignment, GroupsOnsetsAndAlignsReleases) {
    const struct {
        const char* name;
        std::vector<In> in;
        std::vector<Out> out;
    } cases[] = {
        {"two notes 31 ms apart meet at the median",
         {{1000, 100, 60}, {1031, 300, 64}},
         {{1015, 85, 60}, {1015, 316, 64}}},
        {"35 ms steps, 70 ms from the first",
         {{0, 100, 60}, {30, 200, 62}, {60, 300, 64}, {90, 100, 65}},
         {{30, 70, 60}, {30, 200, 62}, {30, 330, 64}, {90, 100, 65}}},
        {"0, 35 and 70 form one group",
         {{0, 100, 60}, {35, 200, 62}, {70, 300, 64}},
         {{35, 65, 60}, {35, 200, 62}, {35, 335, 64}}},
        {"36 ms after the previous starts a new group", {{0, 100, 60}, {36, 200, 62}}, {{0, 100, 60}, {36, 200, 62}}},
        {"rising arpeggio stays as played",
         {{0, 500, 60}, {15, 500, 64}, {30, 500, 67}, {45, 500, 72}},
         {{0, 500, 60}, {15, 500, 64}, {30, 500, 67}, {45, 500, 72}}},
        {"falling arpeggio stays as played",
         {{0, 500, 72}, {15, 500, 67}, {30, 500, 64}, {45, 500, 60}},
         {{0, 500, 72}, {15, 500, 67}, {30, 500, 64}, {45, 500, 60}}},
        {"one pitch out of order: aligned",
         {{0, 100, 60}, {15, 200, 67}, {30, 300, 64}, {45, 400, 72}},
         {{22, 78, 60}, {22, 308, 64}, {22, 193, 67}, {22, 423, 72}}},
        {"equal neighbouring pitches break the run",
         {{0, 100, 60}, {15, 200, 64}, {30, 300, 64}, {45, 400, 72}},
         {{22, 78, 60}, {22, 193, 64}, {22, 308, 64}, {22, 423, 72}}},
        {"arpeggio narrower than 40 ms: aligned",
         {{0, 100, 60}, {13, 200, 64}, {26, 300, 67}, {39, 400, 72}},
         {{19, 81, 60}, {19, 194, 64}, {19, 307, 67}, {19, 420, 72}}},
        {"three rising notes are no arpeggio",
         {{0, 100, 60}, {15, 200, 64}, {30, 300, 67}},
         {{15, 85, 60}, {15, 200, 64}, {15, 315, 67}}},
        {"four notes at one time: short ones get 30 ms, releases meet",
         {{100, 10, 60}, {100, 20, 64}, {100, 40, 67}, {100, 50, 72}},
         {{100, 35, 60}, {100, 35, 64}, {100, 35, 67}, {100, 35, 72}}},
        {"release clusters",
         {{0, 500, 60}, {0, 520, 64}, {0, 545, 67}, {0, 600, 72}},
         {{0, 520, 60}, {0, 520, 64}, {0, 520, 67}, {0, 600, 72}}},
        {"a moved start never leaves less than 30 ms", {{0, 40, 60}, {30, 500, 64}}, {{15, 30, 60}, {15, 515, 64}}},
    };
    for (const auto& c : cases) EXPECT_EQ(processed(c.in), c.out) << c.name;
}

TEST(ChordAlignment, CompletesChordsWithFrequentPairs) {
    // Three chords holding 60 and 64 make the pair frequent; two do not.
    const std::vector<In> three = {{0, 400, 60},    {0, 500, 64},    {1000, 400, 60},
                                   {1000, 500, 64}, {2000, 400, 60}, {2000, 500, 64}};
    // Drops the first two notes, the whole chord at 0, which leaves the pair in two chords.
    const std::vector<In> two(three.begin() + 2, three.end());
    const auto with = [](std::vector<In> base, std::vector<In> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const struct {
        const char* name;
        std::vector<In> in;
        Out last;  // the probe note 64 after the chord at 3000
    } cases[] = {
        {"pulled into the chord 50 ms before",
         with(three, {{3000, 300, 60}, {3000, 200, 67}, {3050, 400, 64}}),
         {3000, 450, 64}},
        {"81 ms is out of reach", with(three, {{3000, 300, 60}, {3081, 400, 64}}), {3081, 400, 64}},
        {"the chord already holds the pitch",
         with(three, {{3000, 300, 60}, {3000, 200, 64}, {3050, 400, 64}}),
         {3050, 400, 64}},
        {"a pair in two chords is not frequent", with(two, {{3000, 300, 60}, {3050, 400, 64}}), {3050, 400, 64}},
    };
    // The probe keeps its end when it is pulled in: 3050 + 400 = 3450, so from 3000 it lasts 450.
    // The whole output is searched because sorting then puts it between pitches 60 and 67 of that
    // chord.
    for (const auto& c : cases) {
        const std::vector<Out> out = processed(c.in);
        const bool found = std::find(out.begin(), out.end(), c.last) != out.end();
        EXPECT_TRUE(found) << c.name << ": " << ::testing::PrintToString(out);
    }
}

TEST(ChordAlignment, ChordsAndMedians) {
    // Here the distance from the group's first note decides, not the gap to the previous one: 30
    // joins the group of 0, 31 opens a new one although it is only 1 ms later, and 61 is still
    // within 30 of that.
    const auto notes = make_notes({{0, 1, 60}, {10, 1, 60}, {30, 1, 60}, {31, 1, 60}, {61, 1, 60}, {62, 1, 60}});
    const std::vector<std::vector<std::size_t>> groups = {{0, 1, 2}, {3, 4}, {5}};
    EXPECT_EQ(chord_index_groups(notes), groups);
    // The same groups as index pairs, with the end one past the last note.
    const std::vector<std::pair<std::size_t, std::size_t>> spans = {{0, 3}, {3, 5}, {5, 6}};
    EXPECT_EQ(chord_spans(notes), spans);
    EXPECT_TRUE(chord_spans({}).empty());

    // The middle of two largest values must not overflow through their sum. Other cases cover
    // unsorted input and halves dropped toward zero, as -1.5 gives -1.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::vector<std::int64_t> values;
        std::int64_t median;
    } medians[] = {
        {{1000, 1031}, 1015}, {{-3, 0}, -1}, {{3, 1, 2}, 2}, {{40, 10, 30, 20}, 25}, {{kMax, kMax}, kMax},
    };
    for (const auto& m : medians) EXPECT_EQ(median_ms(m.values), m.median);
}

// The earliest note, at 500, lands on 2000, so the offset is 1500 and the note at 900 moves to
// 2400. The pedal at 100 moves by the same amount although it precedes the notes. Hand and finger
// values travel with their note through the reordering.
TEST(PostProcess, ShiftsToLeadInAndKeepsHandsWithoutModel) {
    std::vector<Note> notes = make_notes({{900, 100, 60}, {500, 100, 48}});
    notes[0].left = false;
    notes[1].left = true;
    notes[1].finger = 5;
    notes[1].finger_fixed = true;
    const SongNotes song = postprocess_notes(notes, {{100, 50, 64, 127}}, nullptr);
    EXPECT_EQ(song.offset_ms, 1500);
    ASSERT_EQ(song.notes.size(), 2u);
    EXPECT_EQ(song.notes[0], (Note{2000, 100, 48, true, 80, 5, true}));
    EXPECT_EQ(song.notes[1], (Note{2400, 100, 60, false, 80, 0, false}));
    EXPECT_EQ(song.pedals, (std::vector<Pedal>{{1600, 50, 64, 127}}));

    // Without notes the offset is 0 and the pedals keep their times.
    const SongNotes empty = postprocess_notes({}, {{100, 50, 64, 127}}, nullptr);
    EXPECT_TRUE(empty.notes.empty());
    EXPECT_EQ(empty.offset_ms, 0);
    EXPECT_EQ(empty.pedals, (std::vector<Pedal>{{100, 50, 64, 127}}));
}

}  // namespace
}  // namespace vorneth
