/*
 * Strips links, file paths and bracketed ids from an error text so that it can be reported. The
 * text is split into words, links and paths become placeholders, and the words are joined again
 * with single spaces. The result is then cut at each ": " and parts holding just a tag and a token
 * are dropped. The order matters: the placeholders keep a trailing colon so that the second step
 * still finds its cuts.
 */
#include "app/import/scrub.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <vector>

namespace vorneth {

namespace {

// Words are maximal runs of characters outside Unicode White_Space.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // A malformed byte sequence yields a negative value; it counts as part of a word and its
        // bytes are kept as they are.
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is cleared before the next word
            // is built.
            current.clear();
            continue;
        }
        current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Removes quotes and brackets in front, so that a path in "('/a" is still recognized by its first
// character. A word made only of openers gives an empty view.
std::string_view trim_leading_openers(std::string_view core) {
    const auto first = core.find_first_not_of("('\"<[");
    return first == std::string_view::npos ? std::string_view{} : core.substr(first);
}

bool is_link(std::string_view core, std::string_view trimmed) {
    return core.find("://") != std::string_view::npos || trimmed.starts_with("www.") ||
           core.find("?v=") != std::string_view::npos || core.find("&v=") != std::string_view::npos;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_path(std::string_view trimmed) {
    if (trimmed.empty()) return false;
    if (trimmed.front() == '/') return true;
    return trimmed.size() >= 3 && is_ascii_letter(trimmed[0]) && trimmed[1] == ':' && trimmed[2] == '\\';
}

// Remembers that the previous words belonged to a path, since a path with blanks is spread over
// several words.
struct PathState {
    enum class Kind { none, unquoted, quoted } kind = Kind::none;
    char quote = 0;
};

// Moves the colon of a swallowed word onto the placeholder, so the text can still be cut there.
void append_colon(std::vector<std::string>& out) {
    if (!out.empty()) out.back() += ':';
}

std::vector<std::string> replace_links_and_paths(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    PathState state;
    for (const auto& word : words) {
        const bool colon = word.ends_with(':');
        const std::string_view core =
            colon ? std::string_view(word).substr(0, word.size() - 1) : std::string_view(word);

        // Inside a quoted path every word is dropped up to the closing quote or a colon: "open '/a
        // b/c d': denied" becomes "open <path>: denied".
        if (state.kind == PathState::Kind::quoted) {
            if (colon) append_colon(out);
            if (colon || core.find(state.quote) != std::string_view::npos) state = {};
            continue;
        }
        // Without quotes the end of the path is unknown, so following words are dropped only while
        // they contain a slash: "read /a/My Music/x.mp3 failed" becomes "read <path> failed".
        if (state.kind == PathState::Kind::unquoted && core.find_first_of("/\\") != std::string_view::npos) {
            if (colon) {
                append_colon(out);
                state = {};
            }
            continue;
        }
        state = {};
        const std::string_view trimmed = trim_leading_openers(core);
        const std::string suffix = colon ? ":" : "";
        if (is_link(core, trimmed)) {
            out.push_back("<link>" + suffix);
            continue;
        }
        if (is_path(trimmed)) {
            out.push_back("<path>" + suffix);
            // A trailing colon ends the path, so the next word is judged afresh.
            if (colon) continue;
            const char first = core.front();
            if (first == '"' || first == '\'') {
                // If the same quote occurs again in this word, the path is already complete and
                // the next word must not be swallowed.
                if (trimmed.find(first) == std::string_view::npos) state = {PathState::Kind::quoted, first};
            } else {
                state = {PathState::Kind::unquoted, 0};
            }
            continue;
        }
        out.push_back(word);
    }
    return out;
}

// Drops "[tag] token" parts: a "[" at the start and, from the second character on, "] " followed
// by a non-empty rest with no blank.
bool keep_error_part(std::string_view part) {
    // "[tag] abc123" is dropped, while "[tag] not available" stays because its rest contains a
    // blank and so reads as a message.
    if (!part.starts_with('[')) return true;
    const auto close = part.find("] ", 1);
    if (close == std::string_view::npos) return true;
    const std::string_view rest = part.substr(close + 2);
    return rest.empty() || rest.find(' ') != std::string_view::npos;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace

// For "ERROR: [tag] abc123: gone" the parts are "ERROR", "[tag] abc123" and "gone"; the middle one
// is dropped and the result is "ERROR: gone".
std::string scrub_error_text(std::string_view text) {
    const std::string joined = join(replace_links_and_paths(split_words(text)), " ");
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (true) {
        const auto cut = joined.find(": ", start);
        const std::string_view part =
            std::string_view(joined).substr(start, cut == std::string::npos ? cut : cut - start);
        if (keep_error_part(part)) kept.emplace_back(part);
        // The last part has no separator after it, so the loop ends after handling it, not before.
        if (cut == std::string::npos) break;
        start = cut + 2;
    }
    return join(kept, ": ");
}

}  // namespace vorneth
