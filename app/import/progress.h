#pragma once
// The stage of each running import, kept in memory per song id and shown in the song list.
#include <cstdint>
#include <string_view>

#include "app/database/connection.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

namespace import_stage {
inline constexpr std::string_view fetching = "fetching";
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view decoding = "decoding";
inline constexpr std::string_view transcribing = "transcribing";
}  // namespace import_stage

// Inserts or replaces the song's entry, then announces [songs].
void set_import_progress(platform::AppHandle& app, std::string_view song_id, std::string_view stage, std::uint64_t done,
                         std::uint64_t total);
// Removes the song's entry, if any; announces nothing.
void clear_import_progress(platform::AppHandle& app, std::string_view song_id);

void set_song_title(Database& db, std::string_view song_id, std::string_view title);

}  // namespace vorneth
