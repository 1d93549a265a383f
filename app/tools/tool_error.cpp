/*
 * Builds each tool failure with two texts, the display text handed to the base class and the bare
 * detail kept beside it.
 */
#include "app/tools/tool_error.h"

namespace vorneth {

ToolError::ToolError(ToolErrorKind kind, std::string detail, const std::string& display)
    : Error(display), kind_(kind), detail_(std::move(detail)) {}

ToolError ToolError::unknown_tool(std::string name) {
    // Built before the next line moves name away; the other factories keep the same order.
    const std::string display = "no tool named " + name;
    return ToolError(ToolErrorKind::unknown_tool, std::move(name), display);
}

ToolError ToolError::bad_arguments(std::string message) {
    const std::string display = "bad arguments: " + message;
    return ToolError(ToolErrorKind::bad_arguments, std::move(message), display);
}

ToolError ToolError::failed(const std::exception& cause) { return failed(error_text(cause)); }

ToolError ToolError::failed(std::string message) {
    const std::string display = message;
    return ToolError(ToolErrorKind::failed, std::move(message), display);
}

}  // namespace vorneth
