/*
 * Converts song notes between structs and JSON text, and fetches the stored text for a song.
 * Writing appends straight to one string through small helpers, while reading goes through the
 * FromJson readers at the end. The two sides share only the key names, so a key changed in a
 * writer must change in its reader too, or text written here no longer reads back.
 */
#include "app/notes/document.h"

#include <fmt/format.h>

namespace vorneth {

namespace {

void append_integer(std::string& out, std::int64_t value) {
    const fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
}

// The key literal brings its own punctuation, including the leading brace or comma. The value
// widens to 64 bits, so 8-bit fields such as pitch are printed as numbers, not characters.
void append_field(std::string& out, std::string_view key_with_quotes_and_colon, std::int64_t value) {
    out += key_with_quotes_and_colon;
    append_integer(out, value);
}

void append_note(std::string& out, const Note& n) {
    append_field(out, "{\"time\":", n.time);
    append_field(out, ",\"duration\":", n.duration);
    append_field(out, ",\"note\":", n.note);
    out += n.left ? ",\"left\":true" : ",\"left\":false";
    append_field(out, ",\"velocity\":", n.velocity);
    append_field(out, ",\"finger\":", n.finger);
    // Written only when set; the reader takes a missing key as false, so the value survives the
    // round trip.
    if (n.finger_fixed) out += ",\"fingerFixed\":true";
    out += '}';
}

void append_pedal(std::string& out, const Pedal& p) {
    append_field(out, "{\"time\":", p.time);
    append_field(out, ",\"duration\":", p.duration);
    append_field(out, ",\"controller\":", p.controller);
    append_field(out, ",\"value\":", p.value);
    out += '}';
}

template <typename T, typename Append>
void append_list(std::string& out, std::span<const T> items, Append append) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        append(out, items[i]);
    }
    out += ']';
}

}  // namespace

// The text is returned as its own string, so the caller holds nothing tied to the locked
// connection. It is not parsed here; parse_song_notes does that.
std::optional<std::string> read_song_notes(Database& db, std::string_view song_id) {
    auto connection = db.lock();
    return connection->query_first<std::string>(
        "SELECT notes FROM song_notes WHERE song_id = ?1", [](const Row& row) { return row.text("notes"); }, song_id);
}

SongNotes parse_song_notes(std::string_view text) { return json::parse_as<SongNotes>(text); }

std::string song_notes_json(const SongNotes& notes) {
    std::string out;
    // A note takes about 80 bytes; one allocation for the common case.
    out.reserve(40 + notes.notes.size() * 88 + notes.pedals.size() * 64);
    out += "{\"notes\":";
    append_list(out, std::span<const Note>(notes.notes), append_note);
    out += ",\"pedals\":";
    append_list(out, std::span<const Pedal>(notes.pedals), append_pedal);
    append_field(out, ",\"offsetMs\":", notes.offset_ms);
    out += '}';
    return out;
}

std::string notes_json(std::span<const Note> notes) {
    std::string out;
    // Two bytes for the brackets plus an estimate per note; a low estimate costs only a
    // reallocation.
    out.reserve(2 + notes.size() * 88);
    append_list(out, notes, append_note);
    return out;
}

std::string pedals_json(std::span<const Pedal> pedals) {
    std::string out;
    out.reserve(2 + pedals.size() * 64);
    append_list(out, pedals, append_pedal);
    return out;
}

// Goes through text so the layout stays defined in one place. The whole document, pedals and
// offset included, lands under the "notes" key, and ordered_json keeps the keys in the order
// written.
void song_notes_to_json(const SongNotes& notes, nlohmann::ordered_json& object) {
    object["notes"] = nlohmann::ordered_json::parse(song_notes_json(notes));
}

}  // namespace vorneth

namespace vorneth::json {

Note FromJson<Note>::read(const Value& value) {
    // The count of 7 includes the two optional fields at the end.
    return read_record(value, "Note", 7, [](RecordReader& r) {
        Note n;
        n.time = r.required<std::int64_t>("time");
        n.duration = r.required<std::int64_t>("duration");
        n.note = r.required<std::uint8_t>("note");
        n.left = r.required<bool>("left");
        n.velocity = r.required<std::uint8_t>("velocity");
        // Text without fingering still reads, with 0 standing for no finger.
        n.finger = r.optional<std::uint8_t>("finger", 0);
        n.finger_fixed = r.optional<bool>("fingerFixed", false);
        return n;
    });
}

Pedal FromJson<Pedal>::read(const Value& value) {
    return read_record(value, "Pedal", 4, [](RecordReader& r) {
        Pedal p;
        p.time = r.required<std::int64_t>("time");
        p.duration = r.required<std::int64_t>("duration");
        p.controller = r.required<std::uint8_t>("controller");
        p.value = r.required<std::uint8_t>("value");
        return p;
    });
}

SongNotes FromJson<SongNotes>::read(const Value& value) {
    return read_record(value, "SongNotes", 3, [](RecordReader& r) {
        SongNotes doc;
        // Each element goes through the Note reader, so one note lacking a required field fails
        // the whole document.
        doc.notes = r.required<std::vector<Note>>("notes");
        doc.pedals = r.required<std::vector<Pedal>>("pedals");
        doc.offset_ms = r.required<std::int64_t>("offsetMs");
        return doc;
    });
}

}  // namespace vorneth::json
