// The installed hand model ("hands.onnx" of the build) with the program's split and fingering:
// fingers a pianist would play, and fingers that stay put when the song is edited far away.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/notes/align.h"
#include "app/notes/fingering.h"
#include "app/notes/hands.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

Note note(std::int64_t time, std::int64_t duration, int pitch, bool left) {
    return Note{time, duration, static_cast<std::uint8_t>(pitch), left, 80, 0, false};
}

// About 80 seconds (some 500 notes) of a right-hand tune over left-hand broken chords (C, F, G, C
// in turn), with a descending left-hand line C4-B3-A3-G3 under a held right-hand chord.
std::vector<Note> song() {
    std::vector<Note> notes;
    const int tune[] = {72, 74, 76, 77, 79, 77, 76, 74};
    const int roots[] = {48, 53, 55, 48};
    std::int64_t t = 0;
    for (int bar = 0; bar < 40; ++bar) {
        const int root = roots[bar % 4];
        for (int beat = 0; beat < 4; ++beat, t += 500) {
            notes.push_back(note(t, 450, tune[(bar + beat) % 8], false));
            notes.push_back(note(t, 220, beat % 2 == 0 ? root : root + 7, true));
            notes.push_back(note(t + 250, 220, root + 4, true));
        }
        if (bar == 20) {
            for (int pitch : {72, 76, 79}) notes.push_back(note(t, 1200, pitch, false));
            for (int pitch : {60, 59, 57, 55}) notes.push_back(note(t, 280, pitch, true)), t += 300;
        }
    }
    sort_notes(notes);
    return notes;
}

std::vector<Note> fingered(HandModel& model, std::vector<Note> notes) {
    for (Note& n : notes) n.finger = 0;
    suggest_fingering(notes, predict_hands(model, notes));
    return notes;
}

// How far, in notes, an added note may move fingers: the model's reach and a little more for the
// fingering to settle.
constexpr std::size_t kReach = 80;

class InstalledHandModel : public ::testing::Test {
protected:
    HandModel model = HandModel::load(testing::resources_dir() / "models" / "hands.onnx");
};

TEST_F(InstalledHandModel, DescendingLeftHandLineStaysUnderTheHand) {
    const std::vector<Note> notes = fingered(model, song());
    std::vector<int> line;
    for (const Note& n : notes) {
        if (n.left && n.note >= 55 && n.note <= 60 && n.duration == 280) line.push_back(n.finger);
    }
    ASSERT_EQ(line.size(), 4u);
    // C4-B3-A3-G3 moves outward from the thumb: fingers climb, with no crossing in four notes.
    EXPECT_TRUE(std::is_sorted(line.begin(), line.end()) && std::adjacent_find(line.begin(), line.end()) == line.end())
        << line[0] << "-" << line[1] << "-" << line[2] << "-" << line[3];
}

TEST_F(InstalledHandModel, AnUnrelatedNoteLeavesTheFingersAwayFromItAlone) {
    const std::vector<Note> before = fingered(model, song());
    const std::int64_t end = before.back().time + before.back().duration;
    const struct {
        const char* name;
        Note added;
    } cases[] = {
        {"before the song", note(-5000, 300, 96, false)},
        {"after the song", note(end + 5000, 300, 24, true)},
        {"high above the tune, halfway", note(before[before.size() / 2].time + 100, 200, 105, false)},
        {"low under the bass, a third in", note(before[before.size() / 3].time + 100, 200, 24, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Note> notes = song();
        notes.push_back(c.added);
        sort_notes(notes);
        std::vector<Note> after = fingered(model, notes);
        const auto added = std::find_if(after.begin(), after.end(), [&](const Note& n) {
            return n.time == c.added.time && n.note == c.added.note;
        });
        ASSERT_NE(added, after.end());
        const auto position = static_cast<std::size_t>(added - after.begin());
        after.erase(added);
        ASSERT_EQ(after.size(), before.size());
        // The model reads 63 notes either side of a note, so the added note may change the fingers
        // of the notes around it; further away every finger stays.
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (i + kReach >= position && i < position + kReach) continue;
            EXPECT_EQ(after[i].finger, before[i].finger) << "note " << i << " at " << before[i].time << " ms";
        }
    }
}

}  // namespace
}  // namespace vorneth
