#pragma once
// The stored notes document of a song: reading it from the database, parsing it strictly and
// writing it in its one compact text form.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/database/connection.h"
#include "base/json_reader.h"
#include "core/notes.h"

namespace vorneth {

// The stored document text of a song; nothing when the song has no notes row.
std::optional<std::string> read_song_notes(Database& db, std::string_view song_id);

// Parses a document strictly (see the FromJson readers below); keeps the notes in text order.
SongNotes parse_song_notes(std::string_view text);

// {"notes":[...],"pedals":[...],"offsetMs":N} without white space; a note's "fingerFixed" is
// written only when true.
std::string song_notes_json(const SongNotes& notes);

// The note and pedal lists alone, in the same form.
std::string notes_json(std::span<const Note> notes);
std::string pedals_json(std::span<const Pedal> pedals);

// Sets the member "notes" of `object` to the document, in the same form as song_notes_json.
void song_notes_to_json(const SongNotes& notes, nlohmann::ordered_json& object);

}  // namespace vorneth

namespace vorneth::json {

template <>
struct FromJson<Note> {
    static Note read(const Value& value);
};

template <>
struct FromJson<Pedal> {
    static Pedal read(const Value& value);
};

template <>
struct FromJson<SongNotes> {
    static SongNotes read(const Value& value);
};

}  // namespace vorneth::json
