// The library tools: list, get, rename, delete, import a link or a file, export MIDI.
#include <filesystem>

#include "app/import/progress.h"
#include "app/import/start.h"
#include "app/library/invalidate.h"
#include "app/library/songs.h"
#include "app/library/tool_args.h"
#include "app/notes/midi.h"
#include "app/state.h"
#include "app/tools/tool_call.h"
#include "base/unicode.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using namespace tool_args;

nlohmann::json list_songs(AppState& state, const json::Value& arguments) {
    const auto args = read_tool_arguments<Filter>(arguments);
    nlohmann::json answer = nlohmann::json::array();
    for (const auto& view :
         list_song_views(*state.db, args.filter.value_or(""), state.import_progress_mutex, state.import_progress)) {
        answer.push_back(nlohmann::json(song_to_json(view)));
    }
    return answer;
}

// Must give the same text as dumping the value of `list_songs`. Sorted keys are needed for that,
// as nlohmann objects dump their members in key order; a change to the fields of one form needs
// the same change in the other.
std::string list_songs_text(AppState& state, const json::Value& arguments) {
    const auto args = read_tool_arguments<Filter>(arguments);
    return song_views_json(*state.db, args.filter.value_or(""), state.import_progress_mutex, state.import_progress,
                           JsonKeyOrder::sorted);
}

// Turns a missing row into the tool's failure rather than bad arguments, since the id was well
// formed and simply matches no song.
Song existing_song(AppState& state, const std::string& id) {
    auto song = get_song_row(*state.db, id);
    if (!song) throw ToolError::failed("no song with id " + id);
    return std::move(*song);
}

nlohmann::json get_song(AppState& state, const json::Value& arguments) {
    const auto args = read_tool_arguments<Id>(arguments);
    Song song = existing_song(state, args.id);
    // Stays empty when the map has no entry for the song. The entry is copied under the lock, so
    // the label and the JSON are built after the lock is released and do not hold up a running
    // import.
    std::optional<ImportProgress> progress;
    {
        std::lock_guard lock(state.import_progress_mutex);
        if (auto it = state.import_progress.find(song.id); it != state.import_progress.end()) progress = it->second;
    }
    return nlohmann::json(song_into_json(song_source_label(std::move(song), progress)));
}

nlohmann::json rename_song(platform::AppHandle& app, AppState& state, const json::Value& arguments) {
    const auto args = read_tool_arguments<Rename>(arguments);
    const std::string title(trim_white_space(args.title));
    // Checked after trimming, so a title of three spaces is refused like an empty one.
    if (title.empty()) throw ToolError::bad_arguments("title is empty");
    // Called only for its exception: an unknown id stops here, before the write and the event.
    existing_song(state, args.id);
    set_song_title(*state.db, args.id, title);
    // Sent after the write, so a listener that reads the songs again on this event finds the new
    // title.
    emit_invalidated(app, {InvalidationDomain::songs});
    return {{"id", args.id}, {"title", title}};
}

nlohmann::json delete_song(platform::AppHandle& app, AppState& state, const json::Value& arguments) {
    const auto args = read_tool_arguments<Delete>(arguments);
    // `confirm` may be present and still false, so its value is checked before anything is
    // deleted.
    if (!args.confirm) throw ToolError::bad_arguments("set confirm to true to delete");
    delete_song_and_files(app, *state.db, *state.editor, state.media_dir, args.id);
    return {{"deleted", args.id}};
}

// The status is a fixed word, not read back from the song's row; get_song tells how the import
// goes on.
nlohmann::json import_started(const std::string& id) { return {{"id", id}, {"status", "importing"}}; }

// Paths come from another program, never relative to wherever this one happens to run.
void require_absolute(std::string_view path) {
    // `/tmp/a.mid` passes, while `a.mid`, `~/a.mid` and an empty path are refused.
    if (!path.starts_with('/')) throw ToolError::bad_arguments("path must be absolute");
}

nlohmann::json import_file(platform::AppHandle& app, const json::Value& arguments) {
    const auto args = read_tool_arguments<FilePath>(arguments);
    require_absolute(args.path);
    std::error_code error;
    // With the error code passed in, a path that cannot be examined gives false instead of an
    // exception, so it is reported as a bad argument like a missing file or a directory.
    if (!fs::is_regular_file(args.path, error)) throw ToolError::bad_arguments(args.path + " is not a file");
    return import_started(start_file_import(app, args.path));
}

nlohmann::json export_midi(AppState& state, const json::Value& arguments) {
    const auto args = read_tool_arguments<Export>(arguments);
    require_absolute(args.path);
    // An exception from here is not caught in this function; `as_tool_errors` in the dispatcher
    // turns it into the tool's failure.
    write_song_midi(*state.db, args.id, args.path);
    return {{"path", args.path}};
}

}  // namespace

std::optional<std::string> library_tool_text(platform::AppHandle& app, std::string_view name,
                                             const json::Value& arguments) {
    // Only the song list has its own text writer; for other names the dispatcher falls back to
    // `call_library_tool`.
    if (name == "list_songs") return list_songs_text(*app_state(app), arguments);
    return std::nullopt;
}

std::optional<nlohmann::json> call_library_tool(platform::AppHandle& app, std::string_view name,
                                                const json::Value& arguments) {
    // The pointer from `app_state` is a temporary that lasts until this return expression ends, so
    // a tool may use the state reference during the call but must not keep it.
    if (name == "list_songs") return list_songs(*app_state(app), arguments);
    if (name == "get_song") return get_song(*app_state(app), arguments);
    if (name == "rename_song") return rename_song(app, *app_state(app), arguments);
    if (name == "delete_song") return delete_song(app, *app_state(app), arguments);
    if (name == "import_url") {
        const auto args = read_tool_arguments<Url>(arguments);
        return import_started(start_link_import(app, args.url));
    }
    if (name == "import_file") return import_file(app, arguments);
    if (name == "export_midi") return export_midi(*app_state(app), arguments);
    return std::nullopt;
}

}  // namespace vorneth
