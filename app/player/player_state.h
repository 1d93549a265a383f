#pragma once
// The JSON form of the player snapshot: the "player:state" event, the "player_state" command and
// the remote tools all send it.
#include <nlohmann/json.hpp>
#include <string>

#include "core/player/shared.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

// The record's JSON with its keys in the record's order (the page's form).
nlohmann::ordered_json player_state_record(const PlayerState& state);
// Compact text of the page's form.
std::string serialize_player_state(const PlayerState& state);

// As a JSON value (keys in byte order), for the remote tools.
nlohmann::json player_state_value(const PlayerState& state);
// The player's current state as a JSON value. Throws before the application state is managed.
nlohmann::json player_state_json(const platform::AppHandle& app);

// The player's change callback: emits "player:state"; a failed emit is ignored.
void emit_player_state(platform::AppHandle& app, const PlayerState& state);

}  // namespace vorneth
