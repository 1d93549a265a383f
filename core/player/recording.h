#pragma once
// The song's own recording as a playback source: decoded on a thread of its own for each song
// load, installed in the player, and played through the time stretcher in step with the song
// clock at any speed, without changing its pitch.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/player/render.h"

namespace vorneth {

class Player;

// Never modified once built, so the render callback reads it without a lock.
struct BackingTrack {
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;  // same length as left
    std::uint32_t rate = 0;
};

// Decodes `path` and installs it as the track of `song_id` when that song is still loaded;
// otherwise the audio is discarded. Failures are logged; the song then plays without a track.
void load_recording(Player& player, const std::filesystem::path& path, const std::string& song_id);

// Runs `load_recording` on a detached thread named "recording"; several may run at once.
void start_recording_load(std::shared_ptr<Player> player, std::filesystem::path path, std::string song_id);

// The recording's renderer for one output stream at `device_rate`. It is made on the "player"
// thread with its time-stretch engine and buffers, so the callback never allocates; a new
// recording only resets the engine.
std::unique_ptr<RecordingRenderer> make_stretched_recording(std::uint32_t device_rate);

}  // namespace vorneth
