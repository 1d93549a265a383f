/*
 * Checks the finger transition costs and the fingers that suggest_fingering derives from them,
 * from the logits and from pinned notes. The helpers build notes and logit rows, run the
 * suggestion and return just the fingers in note order. Many tests leave the logits at zero, so
 * that costs and rules alone decide. Others make one finger so likely that only a rule or a pin
 * can displace it.
 */
#include "app/notes/fingering.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/notes/fingering_costs.h"

namespace vorneth {
namespace {

// A finger other than 0 also sets finger_fixed, so passing one pins the note; 0 leaves the choice
// open.
Note at(std::int64_t time, int pitch, bool left, int finger = 0) {
    return Note{time, 200, static_cast<std::uint8_t>(pitch), left, 80, static_cast<std::uint8_t>(finger), finger != 0};
}

// Logits that make `finger` of the note's hand `weight` more likely than the others.
HandLogits preferring(bool left, int finger, float weight) {
    // Left-hand fingers 1 to 5 use entries 0 to 4 and right-hand fingers entries 5 to 9. Finger 3
    // of the right hand is 5 + 3 - 1 = 7. The other nine entries stay 0.
    HandLogits row{};
    row[(left ? 0 : 5) + finger - 1] = weight;
    return row;
}

std::vector<int> fingered(std::vector<Note> notes, std::vector<HandLogits> rows = {}) {
    // Notes without a row get all zeros, which prefers no finger. suggest_fingering therefore
    // receives exactly one row per note.
    rows.resize(notes.size(), HandLogits{});
    suggest_fingering(notes, rows);
    std::vector<int> out;
    for (const Note& n : notes) out.push_back(n.finger);
    return out;
}

// Eight notes at the distances of a major scale, in semitones. With direction -1 the distances are
// subtracted, so 72 gives 72, 70, 68, 67, 65, 63, 61, 60: the mirror image of the rising scale,
// not the same keys backwards.
std::vector<Note> scale(int from, int direction, bool left, std::int64_t step_ms = 250) {
    const int steps[] = {0, 2, 4, 5, 7, 9, 11, 12};
    std::vector<Note> notes;
    for (int i = 0; i < 8; ++i) notes.push_back(at(i * step_ms, from + direction * steps[i], left));
    return notes;
}

TEST(FingeringCosts, KeepsTheMeasuredCellsAndTheTableShape) {
    const struct {
        StepMode mode;
        int from, to;
        float values[17];  // intervals -4..12
    } rows[] = {
        {StepMode::melodic,
         1,
         2,
         {1.112f, 0.949f, 1.132f, 0.741f, 2.239f, 0.407f, 0.273f, 0.695f, 0.725f, 0.929f, 1.355f, 2.425f, 3.045f,
          2.962f, 3.748f, 3.837f, 4.393f}},
        {StepMode::melodic,
         2,
         1,
         {0.064f, 0.093f, 0.080f, 0.131f, 1.493f, 1.587f, 2.444f, 2.823f, 2.849f, 3.489f, 3.901f, 3.668f, 3.179f,
          3.763f, 4.298f, 2.861f, 2.574f}},
        {StepMode::melodic,
         1,
         1,
         {1.105f, 1.102f, 1.143f, 1.421f, 0.267f, 2.133f, 2.515f, 2.846f, 2.860f, 2.825f, 3.966f, 3.436f, 4.039f,
          4.417f, 4.159f, 4.769f, 3.654f}},
        {StepMode::chord,
         1,
         5,
         {2.197f, 2.398f, 3.045f, 1.946f, 0.847f, 3.892f, 6.506f, 4.111f, 5.622f, 4.237f, 3.488f, 1.240f, 1.025f,
          0.770f, 0.206f, 0.163f, 0.125f}},
        {StepMode::chord,
         2,
         3,
         {6.786f, 7.921f, 6.635f, 4.174f, 2.197f, 0.158f, 0.045f, 0.877f, 1.223f, 3.181f, 6.395f, 4.768f, 6.428f,
          6.282f, 4.111f, 2.398f, 1.846f}},
    };
    // The interval -4 sits at index 0 and 12 at index 16. For the melodic step from finger 1 to 2,
    // an interval of 2 is index 6 and costs 0.273, the lowest in that row. The floats are compared
    // exactly, so even a rounded cell fails.
    for (const auto& row : rows) {
        for (int d = -4; d <= 12; ++d) {
            EXPECT_EQ(finger_transition_cost(row.mode, row.from, row.to, d), row.values[d + 4])
                << row.from << "->" << row.to << " at " << d;
        }
    }
    // The rows above cover 85 cells. Size, extremes and the number of cells equal to 1.609 also
    // catch many changes in the rest of the table.
    EXPECT_EQ(kFingerTransitionCosts.size(), 2450u);
    EXPECT_EQ(std::count(kFingerTransitionCosts.begin(), kFingerTransitionCosts.end(), 1.609f), 650);
    EXPECT_EQ(*std::min_element(kFingerTransitionCosts.begin(), kFingerTransitionCosts.end()), 0.003f);
    EXPECT_EQ(*std::max_element(kFingerTransitionCosts.begin(), kFingerTransitionCosts.end()), 8.654f);
}

TEST(Fingering, SingleNoteTakesTheLikeliestOrPinnedFinger) {
    // A single note has no neighbour to step from, so its own logits or its pin decide. In the
    // third case the weight lies on right-hand finger 4, the left-hand logits are all equal, and
    // the result is finger 1.
    const struct {
        const char* name;
        Note note;
        HandLogits row;
        int finger;
    } cases[] = {
        {"right hand reads logits 5..9", at(0, 60, false), preferring(false, 3, 2.0f), 3},
        {"left hand reads logits 0..4", at(0, 48, true), preferring(true, 4, 2.0f), 4},
        {"the other hand's logits play no part", at(0, 48, true), preferring(false, 4, 9.0f), 1},
        {"equal logits: the lowest finger", at(0, 60, false), HandLogits{}, 1},
        {"pinned", at(0, 60, false, 5), preferring(false, 2, 9.0f), 5},
    };
    for (const auto& c : cases) EXPECT_EQ(fingered({c.note}, {c.row}), std::vector<int>{c.finger}) << c.name;
}

TEST(Fingering, ChordStepsFollowThePitchOrder) {
    // Notes 20 ms apart count as a chord. A higher key takes a higher finger in the right hand and
    // a lower one in the left. At equal pitch the second note takes the lower finger in both
    // hands.
    const struct {
        const char* name;
        bool left;
        int second_pitch;
        bool second_finger_higher;
    } cases[] = {
        {"right hand, second higher", false, 64, true},
        {"left hand, second higher", true, 64, false},
        {"right hand, equal pitch", false, 60, false},
        {"left hand, equal pitch", true, 60, false},
    };
    for (const auto& c : cases) {
        // Both notes would take finger 3 if the chord rule allowed it.
        const auto got = fingered({at(0, 60, c.left), at(20, c.second_pitch, c.left)},
                                  {preferring(c.left, 3, 20.0f), preferring(c.left, 3, 20.0f)});
        // The next check alone would accept equal fingers wherever the second finger is expected
        // not to be higher.
        EXPECT_NE(got[0], got[1]) << c.name;
        EXPECT_EQ(got[1] > got[0], c.second_finger_higher) << c.name;
    }
}

TEST(Fingering, SameFingerOnAnotherKeyNeverTwiceInARow) {
    // A weight of 40 far exceeds the largest cost in the table, 8.654, so cost alone would never
    // move a note off finger 2.
    const auto strongly_two = preferring(false, 2, 40.0f);
    const std::vector<HandLogits> rows(3, strongly_two);
    // Within 500 ms sliding one finger up a tone is a repeat. Twice in a row would be far the
    // cheapest path here, but the rule forbids it: one of the three notes must leave finger 2.
    const auto quick = fingered({at(0, 60, false), at(200, 62, false), at(400, 64, false)}, rows);
    // Only the count is checked, since any one of the three notes may give way.
    EXPECT_EQ(std::count(quick.begin(), quick.end(), 2), 2) << ::testing::PrintToString(quick);
    // Slower than 500 ms it is an ordinary step.
    EXPECT_EQ(fingered({at(0, 60, false), at(600, 62, false), at(1200, 64, false)}, rows), (std::vector<int>{2, 2, 2}));
}

TEST(Fingering, ScalesAndChordsAreFingeredSensibly) {
    // The thumb passes under after the third finger, on the fourth note, which leaves fingers 1 to
    // 5 for the remaining five.
    EXPECT_EQ(fingered(scale(60, 1, false)), (std::vector<int>{1, 2, 3, 1, 2, 3, 4, 5}));
    EXPECT_EQ(fingered(scale(72, -1, false)), (std::vector<int>{5, 4, 3, 2, 1, 3, 2, 1}));
    // The left hand mirrors the right: rising, it takes the fingers of the falling right hand,
    // with the third finger crossing over the thumb on the sixth note.
    EXPECT_EQ(fingered(scale(48, 1, true)), (std::vector<int>{5, 4, 3, 2, 1, 3, 2, 1}));
    EXPECT_EQ(fingered(scale(60, -1, true)), (std::vector<int>{1, 2, 3, 1, 2, 3, 4, 5}));

    std::vector<Note> chords;
    const int triads[][3] = {{60, 64, 67}, {60, 65, 69}, {59, 62, 67}, {60, 64, 67}};
    for (int c = 0; c < 4; ++c) {
        for (int pitch : triads[c]) chords.push_back(at(c * 600, pitch, false));
    }
    // The third triad, 59-62-67, has its wider gap of 5 semitones on the little finger's side, so
    // its middle note takes finger 2 and not 3. In the left hand below, the same happens to the
    // second triad, 48-53-57.
    EXPECT_EQ(fingered(chords), (std::vector<int>{1, 3, 5, 1, 3, 5, 1, 2, 5, 1, 3, 5}));

    // The same progression an octave lower in the left hand, fingered from the little finger up.
    std::vector<Note> left_chords;
    for (int c = 0; c < 4; ++c) {
        for (int pitch : triads[c]) left_chords.push_back(at(c * 600, pitch - 12, true));
    }
    EXPECT_EQ(fingered(left_chords), (std::vector<int>{5, 3, 1, 5, 2, 1, 5, 3, 1, 5, 3, 1}));
}

TEST(Fingering, HandsAreFingeredApart) {
    // Interleaved hands: each hand sees only its own notes.
    std::vector<Note> both;
    const auto right = scale(60, 1, false);
    const auto left = scale(48, 1, true);
    for (int i = 0; i < 8; ++i) {
        both.push_back(left[i]);
        both.push_back(right[i]);
    }
    const auto got = fingered(both);
    std::vector<int> left_fingers, right_fingers;
    // Left-hand notes went in at even positions, so this split relies on suggest_fingering keeping
    // the order of the notes. The expected fingers equal those of each scale played alone.
    for (std::size_t i = 0; i < got.size(); ++i) (i % 2 == 0 ? left_fingers : right_fingers).push_back(got[i]);
    EXPECT_EQ(left_fingers, (std::vector<int>{5, 4, 3, 2, 1, 3, 2, 1}));
    EXPECT_EQ(right_fingers, (std::vector<int>{1, 2, 3, 1, 2, 3, 4, 5}));
}

TEST(Fingering, PinsConstrainTheirNeighbours) {
    std::vector<Note> notes = scale(60, 1, false);
    // Both fields are needed for a pin, because scale() leaves its notes unpinned.
    notes[3].finger = 4;  // F pinned to the fourth finger
    notes[3].finger_fixed = true;
    const auto got = fingered(notes);
    EXPECT_EQ(got[3], 4);
    // Unpinned, the fourth note would take the thumb. The pin delays the thumb to the fifth note,
    // and the fingers after it shift too.
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(Fingering, ImpossibleHandFallsBackToTheThumb) {
    // Six rising notes 10 ms apart would need six fingers.
    std::vector<Note> notes;
    for (int i = 0; i < 6; ++i) notes.push_back(at(i * 10, 60 + i, false));
    // Fingers must rise with pitch within a chord, and five cannot cover six keys. With no valid
    // path, every note without a pin gets finger 1.
    EXPECT_EQ(fingered(notes), (std::vector<int>{1, 1, 1, 1, 1, 1}));
    notes[2].finger = 3;
    notes[2].finger_fixed = true;
    EXPECT_EQ(fingered(notes), (std::vector<int>{1, 1, 3, 1, 1, 1}));
    // Two pinned notes of a chord in the wrong order.
    EXPECT_EQ(fingered({at(0, 60, false, 4), at(10, 64, false, 2), at(400, 67, true)}), (std::vector<int>{4, 2, 1}));
}

}  // namespace
}  // namespace vorneth
