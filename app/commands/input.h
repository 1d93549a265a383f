#pragma once
// The live-input commands: the open MIDI inputs, the microphone's status and its switch.
#include "app/commands/dispatcher.h"

namespace vorneth::commands {

// "list_midi_inputs", "mic_state" and "set_mic" ("on": boolean), all inline.
void add_input_commands(CommandTable& table);

}  // namespace vorneth::commands
