/*
 * Looks for a render node by file name and, when there is none, switches WebKit to CPU painting
 * through the process environment.
 */
#include "platform/shell/painting.h"

#include <cstdlib>
#include <system_error>

#include "base/log.h"

namespace vorneth::platform {

std::string_view graphics_name(Graphics graphics) { return graphics == Graphics::gpu ? "gpu" : "software"; }

bool has_render_node(const std::filesystem::path& dri) {
    // The error code keeps a missing or unreadable folder from throwing: the loop ends and the
    // answer is no. A display node such as card0 does not count.
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

Graphics choose_painting(const std::filesystem::path& dri) {
    if (has_render_node(dri)) return Graphics::gpu;
    // Overwrite 0: a value the user set stands.
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    log::info("vorneth_platform::shell", "no GPU render node: the page is painted on the CPU");
    return Graphics::software;
}

}  // namespace vorneth::platform
