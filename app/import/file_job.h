#pragma once
// The background job of a file import: copy into the media folder, then transcribe the audio or
// read the MIDI file, and end through finish_import.
#include <filesystem>
#include <string>

#include "platform/shell/app_handle.h"

namespace vorneth {

struct FileImportJob {
    platform::AppHandle* app;
    std::string song_id;
    std::filesystem::path source;
    std::filesystem::path destination;
    bool is_midi = false;
    std::string kind;  // "midi" or "file"
};

void run_file_import(FileImportJob job);

// Copies the imported file into the media folder. A failure names the side that failed ("could
// not read the file: ..." or "could not copy the file into the library: ...") and leaves no
// partial copy behind.
void copy_into_media(const std::filesystem::path& source, const std::filesystem::path& destination);

// The MIDI branch on its own: read, post-process and store (exposed for tests).
void import_midi_song(platform::AppHandle& app, std::string_view song_id, const std::filesystem::path& path);

}  // namespace vorneth
