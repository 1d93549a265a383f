/*
 * Fills the library from a folder holding a manifest and one notes file per piece. For each piece,
 * seed_demo_pieces builds a Song, inserts it unless its id is already in the bundled table, and
 * then brings the existing row up to date. That second step also gives a newly added song its
 * cover. The bundled table remembers ids independently of the songs table, so a piece the user
 * deleted does not return on the next run.
 */
#include "app/library/demo_pieces.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/library/songs.h"
#include "app/notes/document.h"
#include "base/rfc3339.h"

namespace vorneth {

namespace fs = std::filesystem;

namespace {

std::string read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error("read " + path.string(), errno);
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw_os_error("read " + path.string(), error);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Takes the latest end, not the end of the last note in the list: a note at 0 lasting 5000
// outlasts one at 4000 lasting 500. No notes give 0.
std::int64_t end_of_last_note(const std::vector<Note>& notes) {
    std::int64_t end = 0;
    for (const auto& n : notes) end = std::max(end, n.time + n.duration);
    return end;
}

Song piece_song(const Piece& piece, const SongNotes& notes, std::chrono::system_clock::time_point created) {
    Song song;
    // This id serves as the song's key, as the marker in the bundled table and as the stem of the
    // cover's file name, so changing its form would seed every piece again.
    song.id = "bundled-" + piece.id;
    song.title = piece.composer + ": " + piece.title;
    song.source_kind = "bundled";
    song.source = piece.source;
    song.duration_ms = end_of_last_note(notes.notes);
    song.status = SongStatus::ready;
    song.created_at = format_rfc3339(created);
    return song;
}

// Inserts the bundled marker, the song and its notes in one transaction; true when the piece
// had never been seeded.
bool insert_if_never_seeded(Database& db, const Song& song, const std::string& notes_json) {
    auto connection = db.lock();
    Transaction transaction(*connection);
    // An id already present is ignored and changes no row, so the count is 1 only for a new piece.
    const bool inserted = connection->execute("INSERT OR IGNORE INTO bundled (id) VALUES (?1)", song.id) == 1;
    if (inserted) {
        insert_song_row(*connection, song);
        connection->execute("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)", song.id, notes_json);
    }
    transaction.commit();
    return inserted;
}

// The file is named after the song id, which is how remove_song_files finds it later. The row is
// updated last, so it never names a cover whose copy failed.
void copy_cover(Database& db, const Song& song, const fs::path& cover, const fs::path& media_dir) {
    std::string extension = cover.extension().string();
    // Drops the leading dot, which the file name below adds back: ".png" becomes "png".
    extension = extension.empty() ? "jpg" : extension.substr(1);
    const fs::path destination = media_dir / (song.id + "." + extension);
    std::error_code error;
    fs::copy_file(cover, destination, fs::copy_options::overwrite_existing, error);
    if (error) throw_os_error("copy " + cover.string(), error.value());
    // The copy takes the installed file's permissions; the library's files are private.
    fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (error) throw_os_error("copy " + cover.string(), error.value());
    set_song_thumbnail(db, song.id, destination.string());
}

// Brings a seeded piece's row in step with the manifest; nothing when the user deleted it.
void refresh_seeded_song(Database& db, const Piece& piece, const Song& built, const fs::path& library_dir,
                         const fs::path& media_dir) {
    const auto row = get_song_row(db, built.id);
    if (!row) return;
    if (row->title != built.title || row->source != built.source) {
        // This lock ends with the block; copy_cover takes it again through set_song_thumbnail.
        auto connection = db.lock();
        connection->execute("UPDATE songs SET title = ?2, source = ?3 WHERE id = ?1", built.id, built.title,
                            built.source);
    }
    if (!piece.cover || row->thumbnail_path) return;
    const fs::path cover = library_dir / *piece.cover;
    std::error_code error;
    // A missing cover is no error. The row keeps no thumbnail, so a later run tries again.
    if (!fs::exists(cover, error)) return;
    copy_cover(db, built, cover, media_dir);
}

}  // namespace

// The notes files are read on every run, also for pieces seeded long ago, so one unreadable file
// stops the run there.
std::size_t seed_demo_pieces(Database& db, const fs::path& library_dir, const fs::path& media_dir) {
    const auto pieces = json::parse_as<std::vector<Piece>>(read_whole_file(library_dir / "manifest.json"));
    const auto start = std::chrono::system_clock::now();
    std::size_t seeded = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        auto raw = json::parse_as<PieceNotes>(read_whole_file(library_dir / (piece.id + ".json")));
        sort_notes(raw.notes);
        const SongNotes notes = shift_to_lead_in(std::move(raw.notes), std::move(raw.pedals));
        // Each later piece is a second older, so the list shows them in manifest order.
        const Song song = piece_song(piece, notes, start - std::chrono::seconds(i));
        if (insert_if_never_seeded(db, song, song_notes_json(notes))) ++seeded;
        refresh_seeded_song(db, piece, song, library_dir, media_dir);
    }
    return seeded;
}

}  // namespace vorneth

namespace vorneth::json {

Piece FromJson<Piece>::read(const Value& value) {
    return read_record(value, "Piece", 5, [](RecordReader& r) {
        Piece piece;
        piece.id = r.required<std::string>("id");
        piece.title = r.required<std::string>("title");
        piece.composer = r.required<std::string>("composer");
        // Without a cover here, refresh_seeded_song stops before copying anything.
        piece.cover = r.optional<std::optional<std::string>>("cover", std::nullopt);
        piece.source = r.required<std::string>("source");
        return piece;
    });
}

PieceNotes FromJson<PieceNotes>::read(const Value& value) {
    return read_record(value, "PieceNotes", 2, [](RecordReader& r) {
        PieceNotes notes;
        notes.notes = r.required<std::vector<Note>>("notes");
        notes.pedals = r.required<std::vector<Pedal>>("pedals");
        return notes;
    });
}

}  // namespace vorneth::json
