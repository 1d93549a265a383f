#pragma once
// Unicode helpers over UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorneth {

// Full Unicode lower-casing, independent of the user's locale ("Ä" -> "ä", final sigma kept
// final). Malformed sequences come out as U+FFFD.
std::string to_lower(std::string_view text);
// The same into `out`, replacing what it held, so a walk over many texts reuses one buffer. ASCII
// text is folded byte by byte: ICU's root lower-casing maps only A-Z there.
void to_lower_into(std::string& out, std::string_view text);

// True when every byte of `text` is below 0x80.
bool is_ascii(std::string_view text);

// `bytes` as UTF-8 text with each malformed sequence replaced by U+FFFD (a lossy decode).
std::string to_valid_utf8(std::string_view bytes);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The byte length of the well-formed character `text` starts with; 0 when it starts with a
// malformed sequence or is empty.
std::size_t utf8_char_length(std::string_view text);

// `text` without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

// The text in double quotes, with quotes, backslashes, newlines, returns and tabs escaped by a
// backslash and other control characters as \u{hex}: how error and log texts show a value.
std::string quoted_text(std::string_view text);

}  // namespace vorneth
