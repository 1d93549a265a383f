#include "app/api/sync.h"

#include <atomic>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/api/handlers.h"
#include "app/editor/editor.h"
#include "app/library/invalidate.h"
#include "app/library/songs.h"
#include "app/notes/document.h"
#include "app/runtime/runtime.h"
#include "app/state.h"
#include "base/sha256.h"

namespace vorneth::api {

namespace {

constexpr std::chrono::microseconds kQuickBuild{500};

struct SyncSong {
    Song song;
    std::string notes_text;
    SongNotes notes;
    bool fingering_changed = false;
};

nlohmann::json manifest_entry(const Song& song, std::string_view notes_text) {
    return {
        {"id", song.id},
        {"title", song.title},
        {"durationMs", song.duration_ms ? nlohmann::json(*song.duration_ms) : nlohmann::json()},
        {"hash", song_sync_hash(song.title, notes_text)},
        {"hasCover", song.thumbnail_path.has_value()},
    };
}

std::string load_sync_manifest(Database& db) {
    nlohmann::json songs = nlohmann::json::array();
    for (const Song& song : list_songs_query(db)) {
        if (song.status != SongStatus::ready) continue;
        auto notes_text = read_song_notes(db, song.id);
        if (!notes_text) continue;
        songs.push_back(manifest_entry(song, *notes_text));
    }
    return nlohmann::json{{"protocolVersion", kProtocolVersion}, {"songs", std::move(songs)}}.dump();
}

std::optional<SyncSong> load_sync_song(AppState& state, const std::string& id) {
    auto song = get_song_row(*state.db, id);
    if (!song || song->status != SongStatus::ready) return std::nullopt;
    const bool changed = ensure_fingering(*state.editor, id);
    auto notes_text = read_song_notes(*state.db, id);
    if (!notes_text) return std::nullopt;
    SongNotes notes = parse_song_notes(*notes_text);
    return SyncSong{std::move(*song), std::move(*notes_text), std::move(notes), changed};
}

std::string sync_song_json(const SyncSong& sync) {
    const Song& song = sync.song;
    nlohmann::ordered_json body{
        {"id", song.id},
        {"title", song.title},
        {"durationMs", song.duration_ms ? nlohmann::ordered_json(*song.duration_ms) : nlohmann::ordered_json()},
        {"hash", song_sync_hash(song.title, sync.notes_text)},
        {"hasCover", song.thumbnail_path.has_value()},
    };
    song_notes_to_json(sync.notes, body);
    return body.dump();
}

std::string read_cover(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(os_error_text(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw Error(os_error_text(errno));
    return std::move(bytes).str();
}

// Errors of these routes answer 500 with their text and causes.
Response server_error(const std::exception& error) {
    return json_error(http::status::internal_server_error, error_text(error));
}

}  // namespace

std::string song_sync_hash(std::string_view title, std::string_view notes_text) {
    std::string text;
    text.reserve(title.size() + 1 + notes_text.size());
    text.append(title).append("\n").append(notes_text);
    return sha256_hex(text).substr(0, 16);
}

std::string_view cover_content_type(std::string_view path) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "image/jpeg";
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (extension == "png") return "image/png";
    if (extension == "webp") return "image/webp";
    return "image/jpeg";
}

boost::asio::awaitable<Response> get_sync_manifest(platform::AppHandle& app) {
    // The manifest's cost grows with the library, one import at a time: while the last one was
    // built within kQuickBuild, the next is built on the serving worker, where the hand-off to
    // the blocking pool and back would cost more than the build.
    static std::atomic<bool> last_was_quick = false;
    try {
        SharedDatabase db = app_state(app)->db;
        auto build = [db] {
            const auto start = std::chrono::steady_clock::now();
            std::string manifest = load_sync_manifest(*db);
            last_was_quick = std::chrono::steady_clock::now() - start < kQuickBuild;
            return manifest;
        };
        std::string manifest;
        if (last_was_quick) {
            manifest = build();
        } else {
            auto job = runtime().run_blocking(std::move(build));
            manifest = co_await std::move(job);
        }
        co_return json_response(http::status::ok, std::move(manifest));
    } catch (const std::exception& error) {
        co_return server_error(error);
    }
}

boost::asio::awaitable<Response> get_sync_song(platform::AppHandle& app, std::string id) {
    std::optional<SyncSong> sync;
    try {
        std::shared_ptr<AppState> state = app_state(app);
        auto job = runtime().run_blocking([state, id] { return load_sync_song(*state, id); });
        sync = co_await std::move(job);
    } catch (const std::exception& error) {
        co_return server_error(error);
    }
    if (!sync) co_return json_error(http::status::not_found, "no ready song with that id");
    // Suggested fingers are a change of stored notes like any other: the page re-reads them.
    if (sync->fingering_changed) emit_invalidated(app, {InvalidationDomain::song_notes});
    co_return json_response(http::status::ok, sync_song_json(*sync));
}

boost::asio::awaitable<Response> get_sync_cover(platform::AppHandle& app, std::string id) {
    std::optional<std::string> path;
    std::string bytes;
    try {
        SharedDatabase db = app_state(app)->db;
        auto find_cover_path = [db, id]() -> std::optional<std::string> {
            auto song = get_song_row(*db, id);
            return song ? song->thumbnail_path : std::nullopt;
        };
        auto find_job = runtime().run_blocking(std::move(find_cover_path));
        path = co_await std::move(find_job);
        if (!path) co_return json_error(http::status::not_found, "no cover for that song");
        auto read_job = runtime().run_blocking([file = *path] { return read_cover(file); });
        bytes = co_await std::move(read_job);
    } catch (const std::exception& error) {
        co_return server_error(error);
    }
    Response response{http::status::ok, 11};
    response.set(http::field::content_type, cover_content_type(*path));
    response.set(http::field::cache_control, "private, max-age=86400");
    response.body() = std::move(bytes);
    response.prepare_payload();
    co_return response;
}

}  // namespace vorneth::api
