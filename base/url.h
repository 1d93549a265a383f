#pragma once
// WHATWG URL parsing of absolute URLs, as far as the program reads them: the scheme and the host
// exactly as a browser's URL parser serialises them.
#include <optional>
#include <string>
#include <string_view>

namespace vorneth {

struct Url {
    std::string scheme;               // lower case, without ":"
    std::optional<std::string> host;  // the serialised host without port; nullopt when the URL has none
    // Path and query of http(s) and the other special non-file schemes, serialised as a browser
    // does ("/" at least); empty for other schemes.
    std::string path;
    std::optional<std::string> query;  // without "?"; nullopt when there is none
};

// Parses `text` with no base URL; nullopt when a browser would reject it.
std::optional<Url> parse_url(std::string_view text);

// The host of an "http://" or "https://" link whose host is plain lower-case letters, digits,
// hyphens and dots ending in a label that starts with a letter, read in place: the host parse_url
// gives for it. Nullopt for every other text, which only parse_url reads (this answers the common
// links of a long list without building a Url).
std::optional<std::string_view> plain_web_host(std::string_view text);

}  // namespace vorneth
