/*
 * Fills the command table with the player's operations and reports the start of playback to
 * analytics. A handler looks up the shared player in the managed application state, reads its
 * arguments from the call and applies one operation; loading instead runs as a task and goes
 * through the song loader. Toggling also posts a job for the analytics event: the player's state
 * and the input hubs are gathered before posting and travel with the job, so it needs neither the
 * call nor the application handle.
 */
#include "app/commands/player.h"

#include <cmath>

#include "app/player/load.h"
#include "app/player/player_state.h"
#include "app/runtime/runtime.h"
#include "app/state.h"
#include "app/telemetry/capture.h"

namespace vorneth {
namespace {

using commands::CommandCall;
using commands::Runs;

// The page names only the note to preview; the length handed to the player is this fixed one.
constexpr double kPreviewMs = 300.0;

// The reference is not an owner: it holds only while the application state keeps its player.
Player& player_of(const CommandCall& call) { return *call.state<AppState>("state")->player; }

// Registers an inline command that takes the player, then its arguments, and answers null.
template <typename Body>
void add_player_command(commands::CommandTable& table, const char* name, Body body) {
    // The player is looked up before the body reads any argument, so on an early call the missing
    // state is reported rather than a bad argument.
    table[name] = {Runs::inline_call, [body](CommandCall& call) -> nlohmann::ordered_json {
                       Player& player = player_of(call);
                       body(player, call);
                       return nullptr;
                   }};
}

// A hub the setup has not started (yet) reads as no input.
template <typename T>
std::shared_ptr<T> managed_or_null(const platform::AppHandle& app) {
    // The lookup throws when no such hub is managed; null lets the callers treat that as an
    // ordinary case.
    try {
        return app.state<T>();
    } catch (const Error&) {
        return nullptr;
    }
}

const char* source_name(PlaybackSource source) { return source == PlaybackSource::recording ? "recording" : "piano"; }

}  // namespace

// JSON has no infinity or NaN, so a speed that is not finite is sent as null.
nlohmann::json play_started_properties(const PlayerState& state, bool midi, bool mic) {
    return {
        {"speed", std::isfinite(state.speed) ? nlohmann::json(state.speed) : nlohmann::json()},
        {"wait_left", state.wait_left},
        {"wait_right", state.wait_right},
        {"source", source_name(state.source)},
        {"midi", midi},
        {"mic", mic},
    };
}

PlayInputs play_inputs(const platform::AppHandle& app) {
    return PlayInputs{managed_or_null<midi::MidiHub>(app), managed_or_null<mic::MicHub>(app)};
}

// A null hub counts as false without being asked. The hubs are queried here, inside the posted
// job, and not while the command is being answered.
void capture_play_started(const PlayInputs& inputs, const PlayerState& state) {
    const bool midi = inputs.midi && !inputs.midi->list_connected().empty();
    const bool mic = inputs.mic && inputs.mic->snapshot().on;
    telemetry::capture_event("play_started", play_started_properties(state, midi, mic));
}

void add_player_commands(commands::CommandTable& table) {
    table["player_load"] = {Runs::task, [](CommandCall& call) -> nlohmann::ordered_json {
                                auto id = call.text("id");
                                // Checked here so that an early call gets the text the page retries on.
                                call.state<AppState>("state");
                                // The id has been read and the state found by now, so a failure
                                // from here on comes from the loading itself.
                                load_song_into_player(call.app(), id);
                                return nullptr;
                            }};
    table["player_state"] = {Runs::inline_call,
                             [](CommandCall& call) { return player_state_record(player_of(call).state()); }};
    table["player_toggle"] = {Runs::inline_call, [](CommandCall& call) -> nlohmann::ordered_json {
                                  Player& player = player_of(call);
                                  player.toggle();
                                  // Read after the toggle, so it tells which way the toggle went:
                                  // only a change to playing is reported, a pause ends here.
                                  PlayerState state = player.state();
                                  if (!state.playing) return nullptr;
                                  // The captures are evaluated before the job is posted. The
                                  // shared pointers keep the hubs alive until it has run, and the
                                  // copied state still describes this start if the player changes
                                  // meanwhile.
                                  runtime().post_blocking([inputs = play_inputs(call.app()), state = std::move(state)] {
                                      capture_play_started(inputs, state);
                                  });
                                  return nullptr;
                              }};
    add_player_command(table, "player_unload", [](Player& player, CommandCall&) { player.unload(); });
    add_player_command(table, "player_pause", [](Player& player, CommandCall&) { player.pause(); });
    add_player_command(table, "player_restart", [](Player& player, CommandCall&) { player.restart(); });
    add_player_command(table, "player_seek", [](Player& player, CommandCall& call) { player.seek(call.number("ms")); });
    add_player_command(table, "player_set_speed",
                       [](Player& player, CommandCall& call) { player.set_speed(call.number("speed")); });
    add_player_command(table, "player_set_source", [](Player& player, CommandCall& call) {
        // The variant is answered as its position in the list, so the names must stand in the
        // order of the enum's values: "recording" gives 1.
        player.set_source(static_cast<PlaybackSource>(call.variant("source", {"piano", "recording"})));
    });
    add_player_command(table, "player_set_wait", [](Player& player, CommandCall& call) {
        // As with the source, the order of the names decides the value: "left" gives 0 and "right"
        // gives 1.
        const auto hand = static_cast<Hand>(call.variant("hand", {"left", "right"}));
        player.set_wait(hand, call.boolean("on"));
    });
    add_player_command(table, "player_press", [](Player& player, CommandCall& call) {
        // The argument must be a whole number from 0 to 255; 300 or 60.0 is rejected before the
        // player is touched.
        player.press(call.small_integer("note"), KeySound::sounded);
    });
    add_player_command(table, "player_release",
                       [](Player& player, CommandCall& call) { player.release(call.small_integer("note")); });
    add_player_command(table, "player_preview", [](Player& player, CommandCall& call) {
        player.preview(call.small_integer("note"), kPreviewMs);
    });
}

}  // namespace vorneth
