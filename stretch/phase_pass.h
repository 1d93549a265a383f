#pragma once
#include "stretch/engine_state.h"

namespace vorneth {

// Rebuilds every channel's `out_spectrum` for the block in progress: each bin keeps the newest
// input magnitude, its phase is carried forward by the input's advance over one hop and then
// re-derived from its neighbours so that the phase relation across bins stretches with the
// block's stretch factor. The loudest channel of a bin is derived; the others follow its phase.
void run_phase_pass(StretchEngine& engine);

}  // namespace vorneth
