#include "base/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace vorneth {

namespace {

// The escape nlohmann writes for an ASCII byte, or null when the byte stands as itself.
const char* escape_of(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

constexpr std::uint64_t has_zero_byte(std::uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// Whether any of the 8 bytes at `bytes` is a control character, a quote, a backslash or not
// ASCII; false only when all 8 are copied as they are. Most titles and paths pass 8 bytes a step.
bool needs_care(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
    return (below_space | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
            (word & kHighBits)) != 0;
}

// The same for the last `size` (< 8) bytes of a text, padded with plain bytes: short texts and
// the ends of longer ones take one step instead of one per byte.
bool tail_needs_care(const char* bytes, std::size_t size) {
    char padded[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
    std::memcpy(padded, bytes, size);
    return needs_care(padded);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out += '"';
    unsigned char any = 0;  // the bytes looked at one by one, or-ed: 0x80 is set when one is not ASCII
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t left = text.size() - i;
        if (left >= 8 ? !needs_care(text.data() + i) : !tail_needs_care(text.data() + i, left)) {
            i += std::min<std::size_t>(left, 8);
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i++]);
        any |= c;
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - 1 - plain);
        plain = i;
        if (const char* escape = escape_of(c)) {
            out += escape;
        } else {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        }
    }
    if (any >= 0x80 && !is_valid_utf8(text)) {
        // Rare (stored text is checked when read); nlohmann's own replacement keeps the bytes equal.
        out.resize(start);
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

void append_json_integer(std::string& out, std::int64_t value) {
    const fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
}

void append_json_integer(std::string& out, std::uint64_t value) {
    const fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
}

}  // namespace vorneth
