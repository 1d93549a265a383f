#pragma once
// A song's notes and pedal events: the one record shared by the player, the importers, the
// editor and the library. Times are milliseconds of song time.
#include <cstdint>
#include <vector>

namespace vorneth {

struct Note {
    std::int64_t time = 0;
    std::int64_t duration = 0;
    std::uint8_t note = 0;  // MIDI note number, 21..108 on a piano
    bool left = false;
    std::uint8_t velocity = 0;
    std::uint8_t finger = 0;  // 1..5, 0 for none
    bool finger_fixed = false;

    bool operator==(const Note&) const = default;
};

struct Pedal {
    std::int64_t time = 0;
    std::int64_t duration = 0;
    std::uint8_t controller = 0;  // 64 sustain, 67 soft
    std::uint8_t value = 0;

    bool operator==(const Pedal&) const = default;
};

struct SongNotes {
    std::vector<Note> notes;
    std::vector<Pedal> pedals;
    std::int64_t offset_ms = 0;

    bool operator==(const SongNotes&) const = default;
};

// Stable sort by time, then pitch: the order every writer keeps.
void sort_notes(std::vector<Note>& notes);

// Moves everything so that the first note starts at 2000 ms; the shift becomes offset_ms.
SongNotes shift_to_lead_in(std::vector<Note> notes, std::vector<Pedal> pedals);

}  // namespace vorneth
