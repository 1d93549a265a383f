#pragma once
// The page's player commands: loading and unloading a song, the transport, speed, source, wait
// mode, keys of the on-screen keyboard and note previews. Each calls one player operation and
// answers null ("player_state" answers the state); the page also learns every change through
// "player:state".
#include <memory>
#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.h"
#include "app/input/mic.h"
#include "app/input/midi.h"
#include "core/player/shared.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// "player_load" runs on the blocking pool; the other twelve run inline.
void add_player_commands(commands::CommandTable& table);

// The "play_started" analytics properties.
nlohmann::json play_started_properties(const PlayerState& state, bool midi, bool mic);

// The live inputs "play_started" reports on; either is null until the setup has started it.
struct PlayInputs {
    std::shared_ptr<midi::MidiHub> midi;
    std::shared_ptr<mic::MicHub> mic;
};
// Looked up on the command's thread, so the report needs nothing of the handle later.
PlayInputs play_inputs(const platform::AppHandle& app);

// Sends "play_started" with whether a MIDI input is open and the microphone is on. Waits up to
// a second for the MIDI thread, so it runs on the blocking pool.
void capture_play_started(const PlayInputs& inputs, const PlayerState& state);

}  // namespace vorneth
