/*
 * Turns filter text into directives and decides by them whether a line is logged. parse_filter
 * splits the text at commas and gives each non-empty piece to parse_directive; one bad piece
 * rejects the whole text. Filter keeps one directive per target, orders them from longest target
 * to shortest and notes the highest level among them. enabled can then refuse a too verbose line
 * with one comparison, and otherwise lets the first matching prefix decide.
 */
#include "base/log_filter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/unicode.h"

namespace vorneth::log {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // tolower is undefined for negative values other than EOF, which a plain char can hold for
        // non-ASCII bytes, hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// An empty level already means "off", so failure to parse needs its own flag.
struct LevelText {
    bool valid = false;
    std::optional<Level> level;  // nullopt: "off"
};

LevelText parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {{"error", Level::error},
                                                                    {"warn", Level::warn},
                                                                    {"info", Level::info},
                                                                    {"debug", Level::debug},
                                                                    {"trace", Level::trace}};
    for (auto [name, level] : kNames) {
        if (equals_ignoring_case(text, name)) return {true, level};
    }
    if (equals_ignoring_case(text, "off") || text == "0") return {true, std::nullopt};
    // Digits follow the enum's values: "3" gives 3, which is info, while "6" is no level.
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '5') return {true, static_cast<Level>(text[0] - '0')};
    return {};
}

// Word characters (any non-ASCII byte counts, as Unicode letters do), ':' and '-'.
bool is_target_char(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::isalnum(byte) || c == '_' || c == ':' || c == '-';
}

struct Parsed {
    Directive directive;
    bool span_only = false;  // names a span: lines here carry none, so it matches nothing
};

// "level", "target", "target=", "target=level"; a "[span]" part parses but never matches.
std::optional<Parsed> parse_directive(std::string_view piece) {
    // Tried as a level first, so a bare "debug" or "3" sets the level for all targets and is not
    // read as a target name.
    if (auto global = parse_level(piece); global.valid) return Parsed{Directive{"", global.level}, false};
    std::size_t pos = 0;
    while (pos < piece.size() && is_target_char(piece[pos])) ++pos;
    std::string_view target = piece.substr(0, pos);
    bool has_span = false;
    if (pos < piece.size() && piece[pos] == '[') {
        std::size_t close = piece.find(']', pos);
        if (close == std::string_view::npos) return std::nullopt;
        has_span = true;
        pos = close + 1;
    }
    // A piece such as "=debug" names neither a target nor a span and is rejected.
    if (target.empty() && !has_span) return std::nullopt;
    // Stays at trace when no level is given, so "vorneth" and "vorneth=" both let every level
    // through.
    std::optional<Level> level = Level::trace;
    if (pos < piece.size()) {
        // Only '=' may follow the target or span: "a.b=info" stops at the dot and fails.
        if (piece[pos] != '=') return std::nullopt;
        std::string_view level_text = piece.substr(pos + 1);
        if (!level_text.empty()) {
            auto parsed = parse_level(level_text);
            if (!parsed.valid) return std::nullopt;
            level = parsed.level;
        }
    }
    return Parsed{Directive{std::string(target), level}, has_span};
}

}  // namespace

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        std::size_t comma = text.find(',');
        // Without a comma the position is npos, and substr takes all that is left.
        std::string_view piece = text.substr(0, comma);
        if (!piece.empty()) {
            auto parsed = parse_directive(piece);
            if (!parsed) return std::nullopt;
            if (!parsed->span_only) directives.push_back(std::move(parsed->directive));
        }
        if (comma == std::string_view::npos) return directives;
        text.remove_prefix(comma + 1);
    }
}

std::vector<Directive> filter_from_environment() {
    const char* value = std::getenv(kFilterVariable);
    if (value != nullptr && is_valid_utf8(value)) {
        if (auto directives = parse_filter(value)) return *directives;
    }
    // Dereferenced unchecked, so kDefaultFilter must stay parseable.
    return *parse_filter(kDefaultFilter);
}

Filter::Filter(std::vector<Directive> directives) {
    // A later directive for the same target replaces an earlier one.
    for (auto& directive : directives) {
        std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
        directives_.push_back(std::move(directive));
    }
    // Longest first makes the most specific directive match first. With "info,vorneth=debug", the
    // target "vorneth::log" meets "vorneth" before the empty target, which every string starts
    // with.
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    for (const auto& directive : directives_) {
        if (directive.level) most_verbose_ = std::max(most_verbose_, static_cast<int>(*directive.level));
    }
}

bool Filter::enabled(Level level, std::string_view target) const {
    if (static_cast<int>(level) > most_verbose_) return false;
    for (const auto& directive : directives_) {
        // A plain text prefix, not a whole path segment: "vorneth" also matches
        // "vorneth_transcribe".
        if (!target.starts_with(directive.target)) continue;
        // The first match settles it, even when it is "off" and a shorter target would allow the
        // line. Under info (3), warn (2) passes and debug (4) does not.
        return directive.level && level <= *directive.level;
    }
    return false;
}

}  // namespace vorneth::log
