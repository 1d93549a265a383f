/*
 * Checks the order sort_notes gives and the move shift_to_lead_in makes so that a song's first
 * note falls at 2000 ms. The note helper fixes the other fields, so cases differ only in time,
 * pitch and velocity.
 */
#include "core/notes.h"

#include <gtest/gtest.h>

namespace vorneth {
namespace {

Note note(std::int64_t time, std::uint8_t pitch, std::uint8_t velocity = 80) {
    return Note{time, 100, pitch, false, velocity, 0, false};
}

TEST(SortNotes, ByTimeThenPitchKeepingEqualNotesInOrder) {
    // Equal time and pitch: told apart by velocity, which must keep its input order.
    std::vector<Note> notes = {note(500, 60, 1), note(0, 64), note(500, 55), note(500, 60, 2), note(0, 60)};
    sort_notes(notes);
    const std::vector<Note> expected = {note(0, 60), note(0, 64), note(500, 55), note(500, 60, 1), note(500, 60, 2)};
    EXPECT_EQ(notes, expected);
}

TEST(ShiftToLeadIn, MovesFirstNoteToTwoSeconds) {
    struct Case {
        std::int64_t first;
        std::int64_t offset;
    };
    // The offset is 2000 minus the first note's time: 500 gives 1500, 3000 gives -1000. Pedals
    // move by the same amount, so one 100 ms before the first note lands at 1900.
    for (const Case c : {Case{500, 1500}, Case{3000, -1000}, Case{2000, 0}}) {
        SCOPED_TRACE(c.first);
        const auto shifted =
            shift_to_lead_in({note(c.first, 60), note(c.first + 250, 62)}, {Pedal{c.first - 100, 900, 64, 127}});
        EXPECT_EQ(shifted.offset_ms, c.offset);
        EXPECT_EQ(shifted.notes[0].time, 2000);
        EXPECT_EQ(shifted.notes[1].time, 2250);
        EXPECT_EQ(shifted.notes[1].duration, 100);
        EXPECT_EQ(shifted.pedals[0].time, 1900);
        EXPECT_EQ(shifted.pedals[0].duration, 900);
    }
}

TEST(ShiftToLeadIn, NoNotesLeavesPedalsWhereTheyAre) {
    // Without a first note there is nothing to align to, so the offset stays 0.
    const auto shifted = shift_to_lead_in({}, {Pedal{700, 10, 67, 1}});
    EXPECT_EQ(shifted.offset_ms, 0);
    EXPECT_EQ(shifted.pedals[0].time, 700);
}

}  // namespace
}  // namespace vorneth
