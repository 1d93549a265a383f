/*
 * Stores songs as database rows, turns them into JSON for listings, and deletes a song together
 * with its files. For a listing, rows become Song values through song_from_row, a SongWalk hands
 * them out one at a time, next_song_view drops the titles the filter misses and attaches progress
 * and a label, and song_to_json writes the result. The queries take the database lock themselves,
 * except insert_song_row, which works on a connection its caller already holds. Deletion has to
 * read a row's file paths before removing the row, because the files are unlinked afterwards.
 */
#include "app/library.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/invalidate.h"
#include "app/url.h"
#include "base/log.h"
#include "base/unicode.h"

namespace vorneth {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::library";

std::string url_label(const std::string& source) {
    const auto url = parse_url(source);
    if (!url || !url->host || url->host->empty()) return "Link";
    std::string_view label = *url->host;
    while (label.starts_with("www.")) label.remove_prefix(4);
    return std::string(label);
}

// Any kind other than the three named here falls through to "Upload".
std::string source_label(const Song& song) {
    if (song.source_kind == "url") return url_label(song.source);
    if (song.source_kind == "midi") return "MIDI";
    if (song.source_kind == "bundled") return "Bundled";
    return "Upload";
}

// Only the title is lower-cased, so the filter must arrive lower-cased: "moon" finds "Moonlight",
// while "Moon" finds nothing.
bool keeps(const Song& song, std::string_view filter) {
    if (filter.empty()) return true;
    return to_lower(song.title).find(filter) != std::string::npos;
}

// An empty optional becomes JSON null, so the key stays in the object instead of vanishing.
nlohmann::ordered_json optional_value(const auto& value) {
    if (!value) return nullptr;
    return *value;
}

// A stored path names a file of ours only when it resolves (symbolic links included) inside the
// media folder; a row pointing elsewhere must never make us delete a user's file.
bool inside_media(const fs::path& media_dir, const fs::path& path) {
    std::error_code error;
    // The weak form also accepts a path whose last parts do not exist, so a file that is already
    // gone can still be judged by its location.
    const fs::path media = fs::weakly_canonical(media_dir, error);
    if (error) return false;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) return false;
    const fs::path relative = resolved.lexically_relative(media);
    // With media "/m", the path "/m/a.mp3" gives "a.mp3" and passes; "/x/a.mp3" gives "../x/a.mp3"
    // and "/m" itself gives ".", and both are refused.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// A failure is only logged, so the caller goes on with the remaining files. A file that is already
// missing counts as a failure too.
void remove_logged(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return;
    log::warn(kTarget, "could not remove {}: {}", path.string(), os_error_text(errno));
}

void remove_stored_file(const fs::path& media_dir, const std::optional<std::string>& stored) {
    if (!stored) return;
    if (!inside_media(media_dir, *stored)) {
        log::warn(kTarget, "not removing {}: outside the media folder", *stored);
        return;
    }
    remove_logged(*stored);
}

struct SongFiles {
    std::optional<std::string> audio_path;
    std::optional<std::string> thumbnail_path;
};

// Deletes the row under one hold of the lock and returns the paths it named.
std::optional<SongFiles> delete_song_row(Database& db, std::string_view id) {
    auto connection = db.lock();
    auto files = connection->query_first<SongFiles>(
        "SELECT audio_path, thumbnail_path FROM songs WHERE id = ?1",
        [](const Row& row) { return SongFiles{row.optional_text("audio_path"), row.optional_text("thumbnail_path")}; },
        id);
    // Runs even when the query found no row; it then deletes nothing and the caller gets an empty
    // optional.
    connection->execute("DELETE FROM songs WHERE id = ?1", id);
    return files;
}

}  // namespace

std::string_view status_text(SongStatus status) {
    switch (status) {
        case SongStatus::ready: return "ready";
        case SongStatus::failed: return "failed";
        case SongStatus::importing: break;
    }
    return "importing";
}

// Unknown text reads as importing, and mark_interrupted_imports relies on the same rule when it
// picks its rows.
SongStatus status_from_text(std::string_view text) {
    if (text == "ready") return SongStatus::ready;
    if (text == "failed") return SongStatus::failed;
    return SongStatus::importing;
}

// The values fill Song by position, so their order must follow the order of its members; each
// column is looked up by name.
Song song_from_row(const Row& row) {
    return Song{
        row.text("id"),
        row.text("title"),
        row.text("source_kind"),
        row.text("source"),
        row.optional_text("audio_path"),
        row.optional_text("thumbnail_path"),
        row.optional_integer("duration_ms"),
        status_from_text(row.text("status")),
        row.optional_text("error"),
        row.text("created_at"),
    };
}

std::vector<Song> list_songs_query(Database& db) {
    const std::string sql = fmt::format("SELECT {} FROM songs ORDER BY created_at DESC", kSongColumns);
    auto connection = db.lock();
    return connection->query<Song>(sql, song_from_row);
}

std::optional<Song> get_song_row(Database& db, std::string_view id) {
    const std::string sql = fmt::format("SELECT {} FROM songs WHERE id = ?1", kSongColumns);
    auto connection = db.lock();
    return connection->query_first<Song>(sql, song_from_row, id);
}

// The placeholders are numbered, so the arguments must stay in the column order of kSongColumns.
// Taking a Connection lets the caller make this insert part of a larger transaction.
std::int64_t insert_song_row(Connection& connection, const Song& song) {
    const std::string sql =
        fmt::format("INSERT INTO songs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)", kSongColumns);
    return connection.execute(sql, song.id, song.title, song.source_kind, song.source, song.audio_path,
                              song.thumbnail_path, song.duration_ms, status_text(song.status), song.error,
                              song.created_at);
}

// An id with no row changes nothing and raises no error.
void set_song_thumbnail(Database& db, std::string_view id, std::string_view path) {
    try {
        auto connection = db.lock();
        connection->execute("UPDATE songs SET thumbnail_path = ?2 WHERE id = ?1", id, path);
    } catch (const DatabaseError&) {
        throw_with_context("set song thumbnail");
    }
}

// A running import's row matches as well, so this must run before any new import starts.
std::int64_t mark_interrupted_imports(Database& db) {
    auto connection = db.lock();
    // Every status that reads as importing, so no row is left waiting for a job that is gone.
    return connection->execute(
        "UPDATE songs SET status = 'failed', error = 'interrupted' WHERE status NOT IN ('ready', 'failed')");
}

// Each call resumes at walk.next and moves the kept song out of the walk, so a walk can be read
// through only once. Progress is looked up first, while song.id is still intact.
std::optional<SongView> next_song_view(SongWalk& walk) {
    while (walk.next < walk.songs.size()) {
        Song& song = walk.songs[walk.next++];
        if (!keeps(song, walk.filter)) continue;
        std::optional<ImportProgress> progress;
        if (auto it = walk.progress.find(song.id); it != walk.progress.end()) progress = it->second;
        return song_source_label(std::move(song), progress);
    }
    return std::nullopt;
}

SongView song_source_label(Song song, std::optional<ImportProgress> progress) {
    // The label reads the song's fields, so it must be built before the song is moved into the
    // view.
    std::string label = source_label(song);
    return SongView{std::move(song), progress, std::move(label)};
}

nlohmann::ordered_json song_json(const Song& song) {
    return nlohmann::ordered_json{
        {"id", song.id},
        {"title", song.title},
        {"sourceKind", song.source_kind},
        {"source", song.source},
        {"audioPath", optional_value(song.audio_path)},
        {"thumbnailPath", optional_value(song.thumbnail_path)},
        {"durationMs", optional_value(song.duration_ms)},
        {"status", status_text(song.status)},
        {"error", optional_value(song.error)},
        {"createdAt", song.created_at},
    };
}

// Appends to the fields of song_json; "progress" is present in either case, as an object or as
// null.
nlohmann::ordered_json song_to_json(const SongView& view) {
    auto json = song_json(view.song);
    if (view.progress) {
        json["progress"] = {{"stage", view.progress->stage},
                            {"done", view.progress->done},
                            {"total", view.progress->total}};
    } else {
        json["progress"] = nullptr;
    }
    json["sourceLabel"] = view.source_label;
    return json;
}

nlohmann::ordered_json song_into_json(SongView&& view) { return song_to_json(view); }

// The row goes first, then the files it named, then whatever else in the media folder carries the
// id. The sweep and the event happen even when no row was found, so files left without a row are
// cleared too. The event comes last, so a page that re-reads on it no longer finds the song.
void delete_song_and_files(platform::AppHandle& app, Database& db, Editor& editor, const fs::path& media_dir,
                           std::string_view id) {
    editor.forget(id);
    if (auto files = delete_song_row(db, id)) {
        remove_stored_file(media_dir, files->audio_path);
        remove_stored_file(media_dir, files->thumbnail_path);
    }
    remove_song_files(media_dir, id);
    emit_invalidated(app, {InvalidationDomain::songs, InvalidationDomain::song_notes});
}

// Matches the name without its last extension: for id "abc" it removes "abc.mp3" and "abc.jpg" but
// leaves "abc.part.mp3". A folder that cannot be opened or read further ends the loop quietly.
void remove_song_files(const fs::path& media_dir, std::string_view id) {
    std::error_code error;
    for (fs::directory_iterator it(media_dir, error), end; !error && it != end; it.increment(error)) {
        if (it->path().stem().string() != id) continue;
        remove_logged(it->path());
    }
}

}  // namespace vorneth
