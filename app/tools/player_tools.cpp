// The player tools: load, state, play, pause, seek, speed and wait mode; each answers the player's state.
#include "app/library/tool_args.h"
#include "app/player/args.h"
#include "app/player/load.h"
#include "app/player/player_state.h"
#include "app/state.h"
#include "app/tools/tool_call.h"

namespace vorneth {
namespace {

using namespace player_args;

constexpr double kSlowestSpeed = 0.25;
constexpr double kFastestSpeed = 1.5;

void play(Player& player) {
    const PlayerState state = player.state();
    if (!state.song_id) throw ToolError::failed("no song loaded; call player_load first");
    if (!state.playing) player.toggle();
}

void set_speed(Player& player, const json::Value& arguments) {
    const auto args = read_tool_arguments<Speed>(arguments);
    // The player clamps to a wider range; a caller asking outside this one is told so instead.
    if (!(args.speed >= kSlowestSpeed && args.speed <= kFastestSpeed)) {
        throw ToolError::bad_arguments("speed must be between 0.25 and 1.5");
    }
    player.set_speed(args.speed);
}

// Runs the tool's change, if it has one; false when the name is not a player tool's.
bool change_player(platform::AppHandle& app, Player& player, std::string_view name, const json::Value& arguments) {
    if (name == "player_state") return true;
    if (name == "player_load") {
        const auto args = read_tool_arguments<tool_args::Id>(arguments);
        if (!load_song_into_player(app, args.id)) throw ToolError::failed("no song with notes for id " + args.id);
    } else if (name == "player_play") {
        play(player);
    } else if (name == "player_pause") {
        player.pause();
    } else if (name == "player_seek") {
        player.seek(std::max(read_tool_arguments<Seek>(arguments).ms, 0.0));
    } else if (name == "player_set_speed") {
        set_speed(player, arguments);
    } else if (name == "player_set_wait") {
        const auto args = read_tool_arguments<Wait>(arguments);
        player.set_wait(args.hand, args.on);
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::optional<nlohmann::json> call_player_tool(platform::AppHandle& app, std::string_view name,
                                               const json::Value& arguments) {
    if (!name.starts_with("player_")) return std::nullopt;
    auto state = app_state(app);
    if (!change_player(app, *state->player, name, arguments)) return std::nullopt;
    return player_state_json(app);
}

}  // namespace vorneth
