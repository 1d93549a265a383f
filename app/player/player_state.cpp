#include "app/player/player_state.h"

#include "app/state.h"

namespace vorneth {

namespace {

template <typename Json>
Json player_state_to(const PlayerState& state) {
    Json out = Json::object();
    out["songId"] = state.song_id ? Json(*state.song_id) : Json(nullptr);
    out["positionMs"] = state.position_ms;
    out["durationMs"] = state.duration_ms;
    out["playing"] = state.playing;
    out["speed"] = state.speed;
    out["source"] = state.source == PlaybackSource::recording ? "recording" : "piano";
    out["waitLeft"] = state.wait_left;
    out["waitRight"] = state.wait_right;
    out["leftIndex"] = state.left_index;
    out["rightIndex"] = state.right_index;
    out["waitingLeft"] = state.waiting_left ? Json(*state.waiting_left) : Json(nullptr);
    out["waitingRight"] = state.waiting_right ? Json(*state.waiting_right) : Json(nullptr);
    out["pressed"] = state.pressed;
    out["struck"] = state.struck;
    return out;
}

}  // namespace

// nlohmann writes doubles in their shortest round-trip form with ".0" kept on whole values, and
// non-finite values as null.
nlohmann::ordered_json player_state_record(const PlayerState& state) {
    return player_state_to<nlohmann::ordered_json>(state);
}

std::string serialize_player_state(const PlayerState& state) { return player_state_record(state).dump(); }

nlohmann::json player_state_value(const PlayerState& state) { return player_state_to<nlohmann::json>(state); }

nlohmann::json player_state_json(const platform::AppHandle& app) {
    return player_state_value(app_state(app)->player->state());
}

void emit_player_state(platform::AppHandle& app, const PlayerState& state) {
    try {
        app.emit("player:state", serialize_player_state(state));
    } catch (const std::exception&) {
        // Called at every change and 30 times a second while playing: the next snapshot follows
        // soon, and a log line per failed emit would flood the log while no page listens.
    }
}

}  // namespace vorneth
