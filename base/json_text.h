#pragma once
// JSON text written straight into a string, for long answers that would otherwise be built as a
// nlohmann tree only to be dumped. The bytes match what nlohmann's dump writes for the same
// value with UTF-8 kept and malformed sequences replaced.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorneth {

// `text` as a JSON string, with its quotes.
void append_json_string(std::string& out, std::string_view text);

void append_json_integer(std::string& out, std::int64_t value);
void append_json_integer(std::string& out, std::uint64_t value);

}  // namespace vorneth
