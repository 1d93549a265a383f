#pragma once
// The error of a remote tool call: a kind, which the API turns into its status, and a message.
#include <string>

#include "base/error.h"

namespace vorneth {

enum class ToolErrorKind { not_found = 0, invalid_argument = 1, refused = 2 };

class ToolError : public Error {
public:
    ToolError(ToolErrorKind kind, const std::string& message) : Error(message), kind_(kind) {}
    ToolErrorKind kind() const { return kind_; }

private:
    ToolErrorKind kind_;
};

}  // namespace vorneth
