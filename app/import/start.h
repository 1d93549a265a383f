#pragma once
// The two ways an import begins: a link or a file. Each creates the song row ("importing"),
// announces it, records "import_started", puts the job on the blocking pool and returns the id
// at once.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/database/connection.h"
#include "app/library/songs.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// A new row: random id, status importing, created now.
Song new_song_record(std::string title, std::string source_kind, std::string source);
void insert_song(Database& db, const Song& song);

// Throws "That is not a link" or "Only http and https links can be imported".
std::string start_link_import(platform::AppHandle& app, std::string_view link);
// Throws "That is a folder; import the files in it" before any song is made: a folder would only
// become a failed song.
std::string start_file_import(platform::AppHandle& app, const std::filesystem::path& path);

// What the file starter derives from a path (exposed for tests).
struct FileImportPlan {
    std::string title;
    std::string kind;  // "midi" or "file"
    std::string source;
    std::string extension;  // as the file has it; empty when none
    bool is_midi = false;
};
FileImportPlan plan_file_import(const std::filesystem::path& path);

}  // namespace vorneth
