#pragma once
// Reading one message the page posts through the bridge. The page is outside input: any field may
// be missing, of the wrong type or absurdly nested, and none of that may reach past this reader.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorneth::platform {

// Containers nested deeper than this are refused before anything walks the message recursively.
inline constexpr int kMaxPageMessageDepth = 256;

struct PageCall {
    enum class Kind { operation, command };
    Kind kind;
    std::string name;
    nlohmann::json args;
};

struct PageMessage {
    std::optional<std::uint64_t> id;  // absent: nothing can be answered
    std::optional<PageCall> call;     // absent: refused, for the reason in `refusal`
    std::string refusal;
};

PageMessage read_page_message(const std::string& text);

}  // namespace vorneth::platform
