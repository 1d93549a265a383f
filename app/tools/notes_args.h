#pragma once
// The arguments of get_notes, read strictly from the tool call's JSON (an object, or an array of
// all four fields in order).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_reader.h"

namespace vorneth::tool_args {

struct GetNotes {
    std::string id;
    std::optional<std::int64_t> from_ms;
    std::optional<std::int64_t> to_ms;
    std::optional<std::string> format;
};

}  // namespace vorneth::tool_args

namespace vorneth::json {

template <>
struct FromJson<tool_args::GetNotes> {
    static tool_args::GetNotes read(const Value& value);
};

}  // namespace vorneth::json
