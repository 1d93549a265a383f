#pragma once
// How every import ends: the result stored in one transaction, or the failure recorded; the
// progress cleared, the page told, "import_finished" recorded and the heap's free pages handed
// back to the system.
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/database/connection.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// Makes the song ready with its notes; false when the row is gone (nothing is written then).
bool store_import_result(Database& db, std::string_view song_id, const std::optional<std::string>& audio_path,
                         std::int64_t duration_ms, const std::string& notes_json);

void mark_song_failed(Database& db, std::string_view song_id, std::string_view failure_text);

// Marks the song failed, and when the database refuses the write (a full disk), keeps trying
// every `retry_every` until it is written, so no song stays "importing" while the program runs.
void record_failure(SharedDatabase db, std::string song_id, std::string failure_text,
                    std::chrono::milliseconds retry_every = std::chrono::seconds(2));

// Removes what a failed import copied or downloaded into the media folder: the song keeps no
// audio, and trying again fetches it anew. A failure to remove is logged.
void remove_failed_import_audio(const std::filesystem::path& audio);

// `failure` is null on success. Never throws.
void finish_import(platform::AppHandle& app, std::string_view song_id, std::string_view kind,
                   std::chrono::steady_clock::time_point started, std::exception_ptr failure);

}  // namespace vorneth
