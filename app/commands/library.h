#pragma once
// The page's library commands: "list_songs", "get_song", "import_file", "import_url" and
// "delete_song". A file is imported only when the user handed it over, by choosing it in the
// open dialog or by dropping it on the window; the page cannot name other paths.
#include <filesystem>

#include "app/commands/dispatcher.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// Marks a path as handed over by the user.
void grant_path(const std::filesystem::path& path);
bool path_granted(const std::filesystem::path& path);

// Grants every path the window reports as dropped.
void grant_dropped_paths(platform::AppHandle& app);

void add_library_commands(commands::CommandTable& table);

}  // namespace vorneth
