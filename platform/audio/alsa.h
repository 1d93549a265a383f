#pragma once
// ALSA's "default" playback and capture devices. An ALSA configuration (ALSA_CONFIG_PATH) can
// point "default" anywhere, for instance at the `file` plugin in tests.
#include <memory>

#include "platform/audio/device.h"

namespace vorneth::platform::audio {

std::shared_ptr<Host> alsa_host();

// ALSA prints its own complaints (a missing card or sequencer) to stderr; our callers report
// failures themselves. Safe to call from any thread, any number of times.
void silence_alsa_library_messages();

}  // namespace vorneth::platform::audio
