#pragma once
// MIDI files in and out of the program: import turns a Standard MIDI File into notes and pedals
// in song milliseconds and decides the hands when the file tells them; export writes a song as
// a two-track file ("Right hand" with the pedals, "Left hand") at one tick per millisecond.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/notes/smf.h"
#include "core/notes.h"

namespace vorneth {

class Database;

struct TempoSegment {
    std::uint64_t tick = 0;
    double start_ms = 0.0;
    double us_per_tick = 0.0;
};

// Throws Error("zero ticks per beat") for a metrical division of 0.
std::vector<TempoSegment> build_tempo_map(const smf::Division& division, const std::vector<smf::Track>& tracks);
// Whole milliseconds, halves away from zero, saturating.
std::int64_t tick_to_ms(const std::vector<TempoSegment>& map, std::uint64_t tick);

struct MidiNote {
    std::size_t track = 0;
    std::int64_t time = 0;
    std::int64_t duration = 0;
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
    bool left = false;
};

enum class Hands { decided, undecided };

// Sets `left` of every note from the track names (index -> lower-cased name), or from two
// groups of notes split by mean pitch. Undecided leaves every note in the right hand.
Hands assign_midi_hands(std::vector<MidiNote>& notes, const std::map<std::size_t, std::string>& track_names);

struct MidiImport {
    std::vector<Note> notes;  // in the order they ended, track after track
    std::vector<Pedal> pedals;
    Hands hands = Hands::undecided;
};

// Throws Error with the reader's "invalid midi: "/"malformed midi: " text, "zero ticks per
// beat" or "the MIDI file has no notes".
MidiImport import_midi_bytes(std::span<const std::uint8_t> bytes);
// The same for a file; a read failure throws the operating system's message.
MidiImport import_midi_notes(const std::filesystem::path& path);

// The bytes of the exported file for a song's notes document.
std::string song_midi_bytes(const SongNotes& song);
// Writes song_midi_bytes to `destination` through a temporary file in the same folder, so a
// failed export leaves any earlier file of that name untouched.
void write_notes_midi(const SongNotes& song, const std::filesystem::path& destination);
// Exports a song's saved notes. Throws "no notes for song {id}" when it has none, and the
// database's, the notes reader's or the file's error otherwise.
void write_song_midi(Database& db, std::string_view song_id, const std::filesystem::path& destination);

}  // namespace vorneth
