#pragma once
// How WebKit draws the page when there is no GPU. OpenGL is then Mesa's software rasterizer, and
// WebKit's GPU painting on it costs several times what Skia's own CPU painting does (a filter
// keystroke that redraws the library's covers took up to 250 ms instead of under 70 ms). GL stays
// for compositing and WebGL. Internal to platform/shell.
#include <filesystem>
#include <string_view>

namespace vorneth::platform {

enum class Graphics { gpu, software };

// What the page hears from the `app.graphics` operation.
std::string_view graphics_name(Graphics graphics);

// Whether `dri` (the kernel's DRM folder) holds a render node, which every GPU driver, Mesa's or a
// vendor's, opens for rendering. Without one, OpenGL can only be a software rasterizer.
bool has_render_node(const std::filesystem::path& dri);

// Without a render node in `dri`, asks WebKit's web processes to paint on the CPU, unless the user
// set WebKit's variable already, and says the graphics are software. Call before the first web
// process starts: it inherits the variable.
Graphics choose_painting(const std::filesystem::path& dri = "/dev/dri");

}  // namespace vorneth::platform
