/*
 * Turns a link or a file path into a song row and a background job. Input checks come first and
 * throw while nothing is stored yet. Next new_song_record builds the song in memory and
 * announce_new_song stores it; the job is posted last, so its row is already in the database when
 * it starts. A file's title and whether it counts as MIDI are decided in plan_file_import, from
 * the text of the path alone, without reading the disk.
 */
#include "app/import/start.h"

#include "app/import/file_job.h"
#include "app/import/link_job.h"
#include "app/library/invalidate.h"
#include "app/runtime/runtime.h"
#include "app/state.h"
#include "app/telemetry/capture.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/uuid.h"

namespace vorneth {

namespace {

// Only the bytes A to Z change, so multi-byte UTF-8 text passes through intact and the locale
// plays no part.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Row, notification, analytics event: the order the page relies on to show the new row first.
void announce_new_song(platform::AppHandle& app, Database& db, const Song& song) {
    // If the insert throws, neither the event nor the analytics record goes out.
    insert_song(db, song);
    emit_invalidated(app, {InvalidationDomain::songs});
    telemetry::capture_event("import_started", {{"kind", song.source_kind}});
}

}  // namespace

Song new_song_record(std::string title, std::string source_kind, std::string source) {
    Song song;
    song.id = Uuid::random_v4().hyphenated();
    song.title = std::move(title);
    song.source_kind = std::move(source_kind);
    song.source = std::move(source);
    song.status = SongStatus::importing;
    song.created_at = format_rfc3339(std::chrono::system_clock::now());
    return song;
}

void insert_song(Database& db, const Song& song) {
    try {
        auto connection = db.lock();
        insert_song_row(*connection, song);
    } catch (...) {
        throw_with_context("insert song");
    }
}

std::string start_link_import(platform::AppHandle& app, std::string_view link) {
    const auto url = parse_url(link);
    if (!url) throw Error("That is not a link");
    if (url->scheme != "http" && url->scheme != "https") throw Error("Only http and https links can be imported");

    auto state = app_state(app);
    const Song song = new_song_record("", "url", std::string(link));
    announce_new_song(app, *state->db, song);

    // The job outlives this call: it gets its own copy of the link, while app is a plain pointer
    // and must live until the job ends.
    LinkImportJob job{&app, song.id, std::string(link), *url, "url", state->media_dir, state->ytdlp_path};
    // Without mutable the captured job would be const, and the move would copy it.
    runtime().post_blocking([job = std::move(job)]() mutable { run_link_import(std::move(job)); });
    return song.id;
}

FileImportPlan plan_file_import(const std::filesystem::path& path) {
    FileImportPlan plan;
    const std::string name = to_valid_utf8(path.filename().string());
    const auto dot = name.rfind('.');
    // ".mid" has no extension and "song.tar.gz" has "gz"; in ".." the last dot sits at 1, so that
    // name needs a test of its own.
    const bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
    plan.extension = has_extension ? name.substr(dot + 1) : "";
    const std::string lower = ascii_lower(plan.extension);
    plan.is_midi = lower == "mid" || lower == "midi";
    plan.kind = plan.is_midi ? "midi" : "file";
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    plan.title = name.empty() || name == ".." || name == "." ? "Untitled" : stem;
    plan.source = to_valid_utf8(path.string());
    return plan;
}

std::string start_file_import(platform::AppHandle& app, const std::filesystem::path& path) {
    std::error_code ignored;  // a path that cannot be looked at is the job's to fail
    if (std::filesystem::is_directory(path, ignored)) throw Error("That is a folder; import the files in it");
    const FileImportPlan plan = plan_file_import(path);
    auto state = app_state(app);
    const Song song = new_song_record(plan.title, plan.kind, plan.source);
    announce_new_song(app, *state->db, song);

    const std::string file_name = plan.extension.empty() ? song.id : song.id + "." + plan.extension;
    // The job opens the path as given; only the stored texts were made valid UTF-8.
    FileImportJob job{&app, song.id, path, state->media_dir / file_name, plan.is_midi, plan.kind};
    runtime().post_blocking([job = std::move(job)]() mutable { run_file_import(std::move(job)); });
    return song.id;
}

}  // namespace vorneth
