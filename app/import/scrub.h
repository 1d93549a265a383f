#pragma once
// Failure texts leave the machine (analytics) only with links and file paths replaced and
// site-tag parts ("[site] id") dropped.
#include <string>
#include <string_view>

namespace vorneth {

std::string scrub_error_text(std::string_view text);

}  // namespace vorneth
