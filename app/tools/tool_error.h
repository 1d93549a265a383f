#pragma once
// The failure of a remote tool call. Its kind is a number the HTTP routes and the MCP server map
// to statuses and results; what() is the text both show.
#include <exception>
#include <string>

#include "base/error.h"

namespace vorneth {

enum class ToolErrorKind {
    unknown_tool = 0,   // "no tool named {name}"
    bad_arguments = 1,  // "bad arguments: {refusal}"
    failed = 2,         // the failure's message followed by ": " and each cause
};

class ToolError : public Error {
public:
    static ToolError unknown_tool(std::string name);
    static ToolError bad_arguments(std::string message);
    // The tool ran and failed: keeps the message and causes of `cause` in the text.
    static ToolError failed(const std::exception& cause);
    static ToolError failed(std::string message);

    ToolErrorKind kind() const { return kind_; }
    int kind_number() const { return static_cast<int>(kind_); }
    // Without the display prefix: the tool name as received, the refusal, or the failure text.
    const std::string& detail() const { return detail_; }

private:
    ToolError(ToolErrorKind kind, std::string detail, const std::string& display);

    ToolErrorKind kind_;
    std::string detail_;
};

}  // namespace vorneth
