#pragma once
// The page's player commands: loading and unloading a song, the transport, speed, source, wait
// mode, keys of the on-screen keyboard and note previews. Each calls one player operation and
// answers null ("player_state" answers the state); the page also learns every change through
// "player:state".
#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.h"
#include "core/player/shared.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// "player_load" runs on the blocking pool; the other twelve run inline.
void add_player_commands(commands::CommandTable& table);

// The "play_started" analytics properties.
nlohmann::json play_started_properties(const PlayerState& state, bool midi, bool mic);

// Sends "play_started" with whether a MIDI input is open and the microphone is on. Waits up to
// a second for the MIDI thread, so it runs on the blocking pool.
void capture_play_started(platform::AppHandle& app, const PlayerState& state);

}  // namespace vorneth
