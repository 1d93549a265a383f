#pragma once
// Opens a folder, file or link in the desktop's default program for it (GIO; the program is
// started from an argument list, never through a shell).
#include <filesystem>
#include <memory>
#include <string>

#include "platform/shell/builder.h"

namespace vorneth::platform {

// Throws Error with the desktop's own text when nothing can open it.
void open_path(const std::filesystem::path& path);
// Only http and https links are opened.
void open_url(const std::string& url);

// The opener's place in the shell's plugin order; it offers the page no operation.
std::unique_ptr<Plugin> opener_plugin();

}  // namespace vorneth::platform
