#pragma once
// The program's version: the start line, the window, the local API, MCP and analytics all name it.

namespace vorneth {

inline constexpr const char* kAppVersion = "0.1.5";

}  // namespace vorneth
