#pragma once
// How WebKit paints the page when there is no GPU. OpenGL is then Mesa's software rasterizer, and
// WebKit's GPU painting on it costs several times what Skia's own CPU painting does (a filter
// keystroke that redraws the library's covers took up to 250 ms instead of under 70 ms). GL stays
// for compositing and WebGL. Internal to platform/shell.
#include <filesystem>

namespace vorneth::platform {

// Whether `dri` (the kernel's DRM folder) holds a render node, which every GPU driver, Mesa's or a
// vendor's, opens for rendering. Without one, OpenGL can only be a software rasterizer.
bool has_render_node(const std::filesystem::path& dri);

// Without a render node in `dri`, asks WebKit's web processes to paint on the CPU, unless the user
// set WebKit's variable already. Call before the first web process starts: it inherits the variable.
void choose_painting(const std::filesystem::path& dri = "/dev/dri");

}  // namespace vorneth::platform
