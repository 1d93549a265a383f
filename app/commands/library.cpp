/*
 * Serves the page's library commands and guards file import with a set of granted paths. Drops
 * reported by the window, and callers of grant_path, add to that set; "import_file" consults it
 * before an import starts. The other commands look up the application state and hand the work to
 * the library and import functions.
 */
#include "app/commands/library.h"

#include "app/commands/path_grants.h"
#include "app/import/start.h"
#include "app/library/songs.h"
#include "app/state.h"
#include "base/log.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::library_commands";

// One set for the whole process, built on first use, so the drop listener and the import command
// see the same grants.
commands::PathGrants& opened_paths() {
    static commands::PathGrants grants;
    return grants;
}

nlohmann::ordered_json get_song(AppState& state, const std::string& id) {
    auto song = get_song_row(*state.db, id);
    // An unknown id is answered with null, not rejected.
    if (!song) return nullptr;
    return song_json(*song);
}

nlohmann::json import_file(platform::AppHandle& app, const std::string& path) {
    if (!path_granted(path))
        throw commands::Rejection("Only a file chosen in the open dialog or dropped on the window can be imported");
    return start_file_import(app, path);
}

}  // namespace

void grant_path(const std::filesystem::path& path) { opened_paths().grant(path); }

bool path_granted(const std::filesystem::path& path) { return opened_paths().granted(path); }

void grant_dropped_paths(platform::AppHandle& app) {
    app.listen([](std::string_view event, const std::string& payload_json) {
        if (event != "shell:drag-drop") return;
        // Parsing without exceptions yields a discarded value for malformed text, which the
        // is_object() test then filters out.
        auto payload = nlohmann::json::parse(payload_json, nullptr, false);
        if (!payload.is_object() || payload.value("type", std::string()) != "drop") return;
        // A drop without "paths" falls back to an empty array and grants nothing.
        for (const auto& path : payload.value("paths", nlohmann::json::array())) {
            if (path.is_string()) grant_path(path.get<std::string>());
        }
        log::debug(kTarget, "dropped paths granted");
    });
}

void add_library_commands(commands::CommandTable& table) {
    using commands::Runs;
    // The body is null because the third member, text_body, is used: the song list goes out as
    // ready JSON text.
    table["list_songs"] = {Runs::task, nullptr, [](commands::CommandCall& call) {
                               auto state = call.state<AppState>("state");
                               auto filter = call.optional_text("filter");
                               // No filter is passed on as an empty one. The mutex travels with
                               // the import progress it belongs to.
                               return song_views_json(*state->db, filter.value_or(""), state->import_progress_mutex,
                                                      state->import_progress);
                           }};
    table["get_song"] = {Runs::task, [](commands::CommandCall& call) {
                             auto state = call.state<AppState>("state");
                             return get_song(*state, call.text("id"));
                         }};
    // Runs within the dispatch call on the main thread, so what it does before returning holds
    // that thread up.
    table["import_file"] = {Runs::inline_call,
                            [](commands::CommandCall& call) { return import_file(call.app(), call.text("path")); }};
    table["import_url"] = {Runs::task, [](commands::CommandCall& call) {
                               return nlohmann::json(start_link_import(call.app(), call.text("url")));
                           }};
    table["delete_song"] = {Runs::task, [](commands::CommandCall& call) {
                                auto id = call.text("id");
                                auto state = app_state(call.app());
                                delete_song_and_files(call.app(), *state->db, *state->editor, state->media_dir, id);
                                return nlohmann::json();
                            }};
}

}  // namespace vorneth
