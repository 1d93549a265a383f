#pragma once
// Songs put straight into a library database, as an import or the demo seeding leaves them.
#include <optional>
#include <string>

#include "app/library/songs.h"
#include "app/notes/document.h"
#include "core/notes.h"

namespace vorneth::testing {

// A ready song from a file; `audio_path` empty means a MIDI song without a recording.
inline Song ready_song(std::string id, std::optional<std::string> audio_path = std::nullopt) {
    Song song;
    song.id = std::move(id);
    song.title = "Song " + song.id;
    song.source_kind = audio_path ? "file" : "midi";
    song.source = "/music/" + song.id;
    song.audio_path = std::move(audio_path);
    song.status = SongStatus::ready;
    song.created_at = "2024-01-01T00:00:00+00:00";
    return song;
}

// The row and, when given, its notes document.
inline void store_song(Database& db, const Song& song, const std::optional<SongNotes>& notes) {
    auto connection = db.lock();
    insert_song_row(*connection, song);
    if (notes) {
        connection->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", song.id,
                            song_notes_json(*notes));
    }
}

inline Note fingered_note(std::int64_t time, std::int64_t duration, std::uint8_t pitch, bool left) {
    return Note{time, duration, pitch, left, 80, left ? std::uint8_t{5} : std::uint8_t{1}, false};
}

}  // namespace vorneth::testing
