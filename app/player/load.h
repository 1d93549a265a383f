#pragma once
// Loading a song into the player: its notes (fingered first when they carry no fingers yet)
// become the player's score, and its recording is decoded on a thread of its own.
#include <string_view>

#include "platform/shell/app_handle.h"

namespace vorneth {

// True when the song was loaded; false when the song or its notes do not exist, in which case
// the player keeps what it had. Either way the page is told to re-read "song-notes". Errors of
// the editor, the database and the notes reader are thrown, with the player untouched.
bool load_song_into_player(platform::AppHandle& app, std::string_view song_id);

}  // namespace vorneth
