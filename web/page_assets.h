#pragma once
// The built page, embedded into the program at build time (brotli-compressed).
#include <span>

#include "platform/shell/assets.h"

namespace vorneth::web {

std::span<const platform::EmbeddedAsset> page_assets();

}  // namespace vorneth::web
