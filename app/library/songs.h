#pragma once
// The song library: the `Song` row, its queries, the views the song list shows, their JSON
// forms and the deletion of a song with its files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/connection.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

struct Editor;

enum class SongStatus { importing, ready, failed };

// "importing", "ready" or "failed".
std::string_view status_text(SongStatus status);
// "ready" and "failed" read as such; every other text reads as importing.
SongStatus status_from_text(std::string_view text);

struct Song {
    std::string id;
    std::string title;
    std::string source_kind;  // "url", "file", "midi" or "bundled"
    std::string source;
    std::optional<std::string> audio_path;
    std::optional<std::string> thumbnail_path;
    std::optional<std::int64_t> duration_ms;
    SongStatus status = SongStatus::importing;
    std::optional<std::string> error;
    std::string created_at;  // RFC 3339; the list sorts by this text

    bool operator==(const Song&) const = default;
};

// The columns every Song query selects, in this order.
inline constexpr std::string_view kSongColumns =
    "id, title, source_kind, source, audio_path, thumbnail_path, duration_ms, status, error, created_at";

Song song_from_row(const Row& row);

// Stage and counts of a running import; the stage is always one of the importer's literals.
struct ImportProgress {
    std::string_view stage;
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    bool operator==(const ImportProgress&) const = default;
};
using ImportProgressMap = std::map<std::string, ImportProgress, std::less<>>;

struct SongView {
    Song song;
    std::optional<ImportProgress> progress;
    std::string source_label;
};

// Every song, newest `created_at` first.
std::vector<Song> list_songs_query(Database& db);
std::optional<Song> get_song_row(Database& db, std::string_view id);
// On a connection the caller has locked (possibly inside a transaction); returns rows inserted.
std::int64_t insert_song_row(Connection& connection, const Song& song);
void set_song_thumbnail(Database& db, std::string_view id, std::string_view path);
// After a restart no import can still be running: such rows become failed with "interrupted".
// Returns how many rows changed.
std::int64_t mark_interrupted_imports(Database& db);

// A walk over the song list keeping the songs whose lower-cased title holds `filter` (already
// trimmed and lower-cased by the caller; empty keeps every song). The caller holds the progress
// map's lock for the whole walk.
struct SongWalk {
    SongWalk(std::vector<Song> songs, std::string filter, const ImportProgressMap& progress)
        : songs(std::move(songs)), filter(std::move(filter)), progress(progress) {}

    std::vector<Song> songs;
    std::string filter;
    const ImportProgressMap& progress;
    std::size_t next = 0;
    std::string folded_title;  // reused for each title the filter is matched against
};
std::optional<SongView> next_song_view(SongWalk& walk);

// The song list as the page and the remote tools show it: the views whose title holds `filter`
// (trimmed and lower-cased here), newest first. The progress map is locked only after the rows
// are read.
std::vector<SongView> list_song_views(Database& db, std::string_view filter, std::mutex& progress_mutex,
                                      const ImportProgressMap& progress);

// The order of an object's keys: the view form's own, or byte order as a nlohmann::json
// object (a std::map) writes them.
enum class JsonKeyOrder { view, sorted };

// The same list as JSON text: byte for byte the dump of the array of `song_to_json` views (as
// ordered_json for `JsonKeyOrder::view`, as nlohmann::json for `sorted`), written from the rows
// as they are read, without the tree (the answer for thousands of songs). The progress map is
// locked while the rows are read.
std::string song_views_json(Database& db, std::string_view filter, std::mutex& progress_mutex,
                            const ImportProgressMap& progress, JsonKeyOrder order = JsonKeyOrder::view);

// The view of a song with its display label of the source: the link's host without "www.",
// "Link", "MIDI", "Bundled" or "Upload".
SongView song_source_label(Song song, std::optional<ImportProgress> progress);

// The song form (the answer of get_song): ten keys, null for absent values.
nlohmann::ordered_json song_json(const Song& song);
// The view form: the song form, then "progress" and "sourceLabel".
nlohmann::ordered_json song_to_json(const SongView& view);
nlohmann::ordered_json song_into_json(SongView&& view);

// Forgets the song's edit history, deletes its row (its notes go with it), removes its files
// and announces songs and song-notes. Only files inside `media_dir` are ever removed.
void delete_song_and_files(platform::AppHandle& app, Database& db, Editor& editor,
                           const std::filesystem::path& media_dir, std::string_view id);

// Removes every file of `media_dir` whose name without its last extension is `id`.
void remove_song_files(const std::filesystem::path& media_dir, std::string_view id);

}  // namespace vorneth
