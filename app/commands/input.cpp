/*
 * Registers the live-input commands, each of which fetches its MIDI or microphone hub from managed
 * state when called and answers from it.
 */
#include "app/commands/input.h"

#include "app/input/mic.h"
#include "app/input/midi.h"

namespace vorneth::commands {

void add_input_commands(CommandTable& table) {
    table["list_midi_inputs"] = {Runs::inline_call, [](CommandCall& call) {
                                     const auto names = call.state<midi::MidiHub>("hub")->list_connected();
                                     return nlohmann::ordered_json{{"connected", names}};
                                 }};
    table["mic_state"] = {Runs::inline_call, [](CommandCall& call) {
                              return mic::mic_status_json(call.state<mic::MicHub>("hub")->snapshot());
                          }};
    table["set_mic"] = {Runs::inline_call, [](CommandCall& call) {
                            // The hub is fetched before "on" is read, so a hub that is not managed
                            // is reported ahead of a bad argument.
                            auto hub = call.state<mic::MicHub>("hub");
                            hub->set_on(call.boolean("on"));
                            return nlohmann::ordered_json();
                        }};
}

}  // namespace vorneth::commands
