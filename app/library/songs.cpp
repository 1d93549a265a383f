#include "app/library/songs.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/editor/editor.h"
#include "app/library/invalidate.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/url.h"

namespace vorneth {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::library";

// The link's host without "www."; `parsed` holds it when the link needs the full parser.
std::string_view url_label(std::string_view source, std::string& parsed) {
    std::string_view label;
    if (const auto plain = plain_web_host(source)) {
        label = *plain;
    } else {
        auto url = parse_url(source);
        if (!url || !url->host || url->host->empty()) return "Link";
        parsed = std::move(*url->host);
        label = parsed;
    }
    while (label.starts_with("www.")) label.remove_prefix(4);
    return label;
}

std::string_view source_label(std::string_view source_kind, std::string_view source, std::string& parsed) {
    if (source_kind == "url") return url_label(source, parsed);
    if (source_kind == "midi") return "MIDI";
    if (source_kind == "bundled") return "Bundled";
    return "Upload";
}

std::string source_label(const Song& song) {
    std::string parsed;
    return std::string(source_label(song.source_kind, song.source, parsed));
}

// Whether the lower-cased title holds `filter`; `folded` is the walk's buffer for the title.
bool title_holds(std::string_view title, std::string_view filter, std::string& folded) {
    if (filter.empty()) return true;
    to_lower_into(folded, title);
    return folded.find(filter) != std::string::npos;
}

using JsonFields = nlohmann::ordered_json::object_t;

nlohmann::ordered_json optional_value(auto&& value) {
    if (!value) return nullptr;
    return std::move(*value);
}

// Fields appended in order, with no per-key lookup: the song list builds thousands of these.
nlohmann::ordered_json song_fields(Song song, std::size_t extra_fields) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    auto& fields = json.get_ref<JsonFields&>();
    fields.reserve(10 + extra_fields);
    fields.emplace_back("id", std::move(song.id));
    fields.emplace_back("title", std::move(song.title));
    fields.emplace_back("sourceKind", std::move(song.source_kind));
    fields.emplace_back("source", std::move(song.source));
    fields.emplace_back("audioPath", optional_value(std::move(song.audio_path)));
    fields.emplace_back("thumbnailPath", optional_value(std::move(song.thumbnail_path)));
    fields.emplace_back("durationMs", optional_value(std::move(song.duration_ms)));
    fields.emplace_back("status", status_text(song.status));
    fields.emplace_back("error", optional_value(std::move(song.error)));
    fields.emplace_back("createdAt", std::move(song.created_at));
    return json;
}

nlohmann::ordered_json view_fields(SongView view) {
    nlohmann::ordered_json json = song_fields(std::move(view.song), 2);
    auto& fields = json.get_ref<JsonFields&>();
    nlohmann::ordered_json progress = nullptr;
    if (view.progress) {
        progress = nlohmann::ordered_json::object();
        auto& counts = progress.get_ref<JsonFields&>();
        counts.emplace_back("stage", view.progress->stage);
        counts.emplace_back("done", view.progress->done);
        counts.emplace_back("total", view.progress->total);
    }
    fields.emplace_back("progress", std::move(progress));
    fields.emplace_back("sourceLabel", std::move(view.source_label));
    return json;
}

// A song row's fields as views into SQLite's memory, valid only while the row is current. The
// one place that knows the positions in kSongColumns: by position, since the list reads thousands
// of rows.
struct SongTexts {
    std::string_view id;
    std::string_view title;
    std::string_view source_kind;
    std::string_view source;
    std::optional<std::string_view> audio_path;
    std::optional<std::string_view> thumbnail_path;
    std::optional<std::int64_t> duration_ms;
    SongStatus status = SongStatus::importing;
    std::optional<std::string_view> error;
    std::string_view created_at;
};

SongTexts song_texts(const Row& row) {
    return SongTexts{
        row.text_view(0),          row.text_view(1),
        row.text_view(2),          row.text_view(3),
        row.optional_text_view(4), row.optional_text_view(5),
        row.optional_integer(6),   status_from_text(row.text_view(7)),
        row.optional_text_view(8), row.text_view(9),
    };
}

// Built once: the connection keeps its statements prepared by their text.
const std::string& list_sql() {
    static const std::string sql = fmt::format("SELECT {} FROM songs ORDER BY created_at DESC", kSongColumns);
    return sql;
}

// Storage for the list is sized once with this: growing it moves every song several times.
std::size_t song_count(Connection& connection) {
    const auto count = connection.query_first<std::int64_t>("SELECT count(*) FROM songs",
                                                            [](const Row& row) { return row.integer(0); });
    return static_cast<std::size_t>(count.value_or(0));
}

void append_optional_text(std::string& out, std::optional<std::string_view> text) {
    if (!text) {
        out += "null"sv;
        return;
    }
    append_json_string(out, *text);
}

// One song view being written: the row's fields, its running import and its label.
struct ViewText {
    const SongTexts& song;
    const ImportProgress* progress;
    std::string_view source_label;
};

void append_duration(std::string& out, std::optional<std::int64_t> duration_ms) {
    if (!duration_ms) {
        out += "null"sv;
        return;
    }
    append_json_integer(out, *duration_ms);
}

void append_progress(std::string& out, const ImportProgress* progress, JsonKeyOrder order) {
    if (!progress) {
        out += "null"sv;
        return;
    }
    const auto append_stage = [&] {
        out += "\"stage\":"sv;
        append_json_string(out, progress->stage);
    };
    out += '{';
    if (order == JsonKeyOrder::view) append_stage(), out += ',';
    out += "\"done\":"sv;
    append_json_integer(out, progress->done);
    if (order == JsonKeyOrder::sorted) out += ',', append_stage();
    out += ",\"total\":"sv;
    append_json_integer(out, progress->total);
    out += '}';
}

struct ViewKey {
    std::string_view key;  // with its quotes and colon
    void (*append)(std::string& out, const ViewText& view, JsonKeyOrder order);
};

// The keys of the view form in its own order; `kSortedKeys` lists the same keys in byte order,
// as a nlohmann::json object writes them.
constexpr std::array<ViewKey, 12> kViewKeys{{
    {"\"id\":", [](std::string& out, const ViewText& v, JsonKeyOrder) { append_json_string(out, v.song.id); }},
    {"\"title\":", [](std::string& out, const ViewText& v, JsonKeyOrder) { append_json_string(out, v.song.title); }},
    {"\"sourceKind\":",
     [](std::string& out, const ViewText& v, JsonKeyOrder) { append_json_string(out, v.song.source_kind); }},
    {"\"source\":", [](std::string& out, const ViewText& v, JsonKeyOrder) { append_json_string(out, v.song.source); }},
    {"\"audioPath\":",
     [](std::string& out, const ViewText& v, JsonKeyOrder) { append_optional_text(out, v.song.audio_path); }},
    {"\"thumbnailPath\":",
     [](std::string& out, const ViewText& v, JsonKeyOrder) { append_optional_text(out, v.song.thumbnail_path); }},
    {"\"durationMs\":",
     [](std::string& out, const ViewText& v, JsonKeyOrder) { append_duration(out, v.song.duration_ms); }},
    {"\"status\":",
     [](std::string& out, const ViewText& v, JsonKeyOrder) { append_json_string(out, status_text(v.song.status)); }},
    {"\"error\":", [](std::string& out, const ViewText& v, JsonKeyOrder) { append_optional_text(out, v.song.error); }},
    {"\"createdAt\":",
     [](std::string& out, const ViewText& v, JsonKeyOrder) { append_json_string(out, v.song.created_at); }},
    {"\"progress\":",
     [](std::string& out, const ViewText& v, JsonKeyOrder order) { append_progress(out, v.progress, order); }},
    {"\"sourceLabel\":",
     [](std::string& out, const ViewText& v, JsonKeyOrder) { append_json_string(out, v.source_label); }},
}};
// audioPath, createdAt, durationMs, error, id, progress, source, sourceKind, sourceLabel,
// status, thumbnailPath, title.
constexpr std::array<std::size_t, 12> kSortedKeys{4, 9, 6, 8, 0, 10, 3, 2, 11, 7, 5, 1};
constexpr std::array<std::size_t, 12> kViewOrder{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// The text of `view_fields` for the same view, key for key, in the given order.
void append_view_json(std::string& out, const ViewText& view, JsonKeyOrder order) {
    char separator = '{';
    for (const std::size_t index : order == JsonKeyOrder::sorted ? kSortedKeys : kViewOrder) {
        out += separator;
        separator = ',';
        out += kViewKeys[index].key;
        kViewKeys[index].append(out, view, order);
    }
    out += '}';
}

// About the bytes a song's view takes: the keys and punctuation, a link, paths, an id and a time.
constexpr std::size_t kJsonBytesPerSong = 400;

// The next song the walk keeps, or null at its end; `progress` becomes that song's.
Song* next_kept_song(SongWalk& walk, std::optional<ImportProgress>& progress) {
    while (walk.next < walk.songs.size()) {
        Song& song = walk.songs[walk.next++];
        if (!title_holds(song.title, walk.filter, walk.folded_title)) continue;
        progress.reset();
        if (auto it = walk.progress.find(song.id); it != walk.progress.end()) progress = it->second;
        return &song;
    }
    return nullptr;
}

// A stored path names a file of ours only when it resolves (symbolic links included) inside the
// media folder; a row pointing elsewhere must never make us delete a user's file.
bool inside_media(const fs::path& media_dir, const fs::path& path) {
    std::error_code error;
    const fs::path media = fs::weakly_canonical(media_dir, error);
    if (error) return false;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) return false;
    const fs::path relative = resolved.lexically_relative(media);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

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
        [](const Row& row) {
            return SongFiles{row.optional_text("audio_path"), row.optional_text("thumbnail_path")};
        },
        id);
    connection->execute("DELETE FROM songs WHERE id = ?1", id);
    return files;
}

}  // namespace

std::string_view status_text(SongStatus status) {
    switch (status) {
        case SongStatus::ready:
            return "ready";
        case SongStatus::failed:
            return "failed";
        case SongStatus::importing:
            break;
    }
    return "importing";
}

SongStatus status_from_text(std::string_view text) {
    if (text == "ready") return SongStatus::ready;
    if (text == "failed") return SongStatus::failed;
    return SongStatus::importing;
}

Song song_from_row(const Row& row) {
    const SongTexts texts = song_texts(row);
    const auto owned = [](std::optional<std::string_view> text) {
        return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    return Song{
        std::string(texts.id),
        std::string(texts.title),
        std::string(texts.source_kind),
        std::string(texts.source),
        owned(texts.audio_path),
        owned(texts.thumbnail_path),
        texts.duration_ms,
        texts.status,
        owned(texts.error),
        std::string(texts.created_at),
    };
}

std::vector<Song> list_songs_query(Database& db) {
    auto connection = db.lock();
    std::vector<Song> songs;
    songs.reserve(song_count(*connection));
    connection->for_each_row(list_sql(), [&](const Row& row) { songs.push_back(song_from_row(row)); });
    return songs;
}

std::optional<Song> get_song_row(Database& db, std::string_view id) {
    static const std::string sql = fmt::format("SELECT {} FROM songs WHERE id = ?1", kSongColumns);
    auto connection = db.lock();
    return connection->query_first<Song>(sql, song_from_row, id);
}

std::int64_t insert_song_row(Connection& connection, const Song& song) {
    static const std::string sql =
        fmt::format("INSERT INTO songs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)", kSongColumns);
    return connection.execute(sql, song.id, song.title, song.source_kind, song.source, song.audio_path,
                              song.thumbnail_path, song.duration_ms, status_text(song.status), song.error,
                              song.created_at);
}

void set_song_thumbnail(Database& db, std::string_view id, std::string_view path) {
    try {
        auto connection = db.lock();
        connection->execute("UPDATE songs SET thumbnail_path = ?2 WHERE id = ?1", id, path);
    } catch (const DatabaseError&) {
        throw_with_context("set song thumbnail");
    }
}

std::int64_t mark_interrupted_imports(Database& db) {
    auto connection = db.lock();
    // Every status that reads as importing, so no row is left waiting for a job that is gone.
    return connection->execute(
        "UPDATE songs SET status = 'failed', error = 'interrupted' WHERE status NOT IN ('ready', 'failed')");
}

std::optional<SongView> next_song_view(SongWalk& walk) {
    std::optional<ImportProgress> progress;
    Song* song = next_kept_song(walk, progress);
    if (song == nullptr) return std::nullopt;
    return song_source_label(std::move(*song), progress);
}

std::vector<SongView> list_song_views(Database& db, std::string_view filter, std::mutex& progress_mutex,
                                      const ImportProgressMap& progress) {
    auto songs = list_songs_query(db);
    std::vector<SongView> views;
    views.reserve(songs.size());
    std::lock_guard lock(progress_mutex);
    SongWalk walk{std::move(songs), to_lower(trim_white_space(filter)), progress};
    while (auto view = next_song_view(walk)) views.push_back(std::move(*view));
    return views;
}

std::string song_views_json(Database& db, std::string_view filter, std::mutex& progress_mutex,
                            const ImportProgressMap& progress, JsonKeyOrder order) {
    const std::string folded_filter = to_lower(trim_white_space(filter));
    std::string folded_title;
    std::string parsed_host;
    std::string out;
    auto connection = db.lock();
    out.reserve(2 + song_count(*connection) * kJsonBytesPerSong);
    out += '[';
    // Each row is written while it is current, straight from SQLite's memory, with the running
    // imports as they are at that moment (no one takes the database's lock while holding this one).
    std::lock_guard progress_lock(progress_mutex);
    connection->for_each_row(list_sql(), [&](const Row& row) {
        const SongTexts song = song_texts(row);  // every row is checked, also those the filter drops
        if (!title_holds(song.title, folded_filter, folded_title)) return;
        if (out.size() > 1) out += ',';
        const auto running = progress.find(song.id);
        const std::string_view label = source_label(song.source_kind, song.source, parsed_host);
        append_view_json(out, ViewText{song, running == progress.end() ? nullptr : &running->second, label}, order);
    });
    out += ']';
    return out;
}

SongView song_source_label(Song song, std::optional<ImportProgress> progress) {
    std::string label = source_label(song);
    return SongView{std::move(song), progress, std::move(label)};
}

nlohmann::ordered_json song_json(const Song& song) { return song_fields(song, 0); }

nlohmann::ordered_json song_to_json(const SongView& view) { return view_fields(view); }

nlohmann::ordered_json song_into_json(SongView&& view) { return view_fields(std::move(view)); }

void delete_song_and_files(platform::AppHandle& app, Database& db, Editor& editor, const fs::path& media_dir,
                           std::string_view id) {
    std::optional<SongFiles> files;
    {
        // An edit in flight finishes first; a later one finds no notes, so no history outlives the song.
        auto edit = editor.edit_locks.lock(id);
        editor.forget(id);
        files = delete_song_row(db, id);
    }
    if (files) {
        remove_stored_file(media_dir, files->audio_path);
        remove_stored_file(media_dir, files->thumbnail_path);
    }
    remove_song_files(media_dir, id);
    emit_invalidated(app, {InvalidationDomain::songs, InvalidationDomain::song_notes});
}

void remove_song_files(const fs::path& media_dir, std::string_view id) {
    std::error_code error;
    for (fs::directory_iterator it(media_dir, error), end; !error && it != end; it.increment(error)) {
        if (it->path().stem().string() != id) continue;
        remove_logged(it->path());
    }
}

}  // namespace vorneth
