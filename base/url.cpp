/*
 * Splits an absolute URL's text into a lower-case scheme, a serialised host and, for special
 * schemes other than file, a path and query. parse_url strips the text, reads the scheme and takes
 * one of three routes: file, the other special schemes, or the rest, whose hosts are opaque.
 * Non-empty hosts from each route meet in parse_host, which handles IPv6, opaque text or a domain
 * that may turn out to be IPv4. In the host helpers nullopt means rejection and an empty string
 * means an empty host, so the two must stay distinct. plain_web_host is a shortcut that skips
 * these steps.
 */
#include "base/url.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace vorneth {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked `c` with is_ascii_hex: "F" is lowered to "f" and gives 5 + 10 = 15,
// but other characters give a meaningless number.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

// Compares exactly, so the scheme has to be lower-cased first, as parse_url does.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "%" is missing here on purpose of use: opaque hosts keep their percent escapes, and only the
// domain check below refuses it.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string preprocess(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hexadecimal
// digits after it is copied unchanged.
std::string percent_decode(std::string_view input) {
    std::string out;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
            continue;
        }
        out += input[i];
    }
    return out;
}

// The C0 control percent-encode set: controls and everything above "~".
std::string percent_encode_c0(std::string_view input) {
    std::string out;
    for (char c : input) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
        // numbers.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// UTS #46 processing as browsers do it: nontransitional, joiner checks, no STD3 rules, no hyphen
// or DNS length checks, and (like Node and Chromium) no bidi rule.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    // Opened by the first call and shared by later ones, which ICU allows across threads. A failed
    // open is remembered too, so later domains are then rejected as well.
    static UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
    if (idna == nullptr) return std::nullopt;
    std::vector<char> buffer(domain.size() * 4 + 64);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // ICU functions return at once when handed a failing status, so each call starts from a fresh
    // one.
    status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                  buffer.data(), static_cast<int32_t>(buffer.size()), &info, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // `status` tells whether the call itself worked, while problems with the domain arrive as bits
    // in `info.errors`. Masking these bits lets "a..b" or a label of more than 63 characters
    // through; a bit outside the mask rejects the domain.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    // A domain of nothing but ignored characters, such as a lone soft hyphen, maps to empty text
    // and is no host.
    if (length == 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, and
// "a." gives "a" and "". The parts are views into `input`.
std::vector<std::string_view> split_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = input.find('.', start);
        parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// An IPv4 number in decimal, octal ("0" prefix) or hexadecimal ("0x"); capped so that any
// value too large for an address stays too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // The prefixes need two characters, so a lone "0" is read as decimal. "0x" with no digits
    // after it passes the loop untouched and yields 0.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        const bool valid = radix == 16 ? is_ascii_hex(c) : (is_ascii_digit(c) && (radix == 10 || c < '8'));
        if (!valid) return std::nullopt;
        // The cap of 2^40 lies above 2^32, the largest limit parse_ipv4 tests, and 2^40 * 16 + 15
        // still fits in 64 bits, so long input cannot wrap round to a small value.
        value = std::min<std::uint64_t>(value * radix + hex_value(c), std::uint64_t{1} << 40);
    }
    return value;
}

// Decides whether a domain must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    // Digits alone are enough, even when they form no valid number: "a.09" is bad octal but
    // returns true here, so parse_ipv4 goes on to reject it and it cannot pass as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::size_t count = numbers.size();
    // The last number fills the bytes the others leave over. For "1.2.3" the limit is 1 << 16 and
    // the sum is 3 + (1 << 24) + (2 << 16), printed as 1.2.0.3.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    // The index just after the "::", or -1 while none has been seen.
    int compress = -1;
    std::size_t p = 0;
    // Reads past the end give a NUL, so the look-aheads need no bounds check of their own.
    auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    const auto end = input.size();
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" uses up one piece, left at zero, and so stands for at least one zero piece.
        compress = ++piece;
    }
    while (p < end) {
        if (piece == 8) return std::nullopt;
        if (input[p] == ':') {
            // A second "::" would leave the lengths of both runs undetermined.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Stops after four digits; a fifth is neither a colon nor the end and fails further down.
        while (length < 4 && p < end && is_ascii_hex(input[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal were the first decimal number of a dotted tail,
            // so they are read again.
            p -= static_cast<std::size_t>(length);
            // The dotted tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < end) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (input[p] != '.' || numbers_seen >= 4) return std::nullopt;
                    ++p;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (p < end && is_ascii_digit(input[p])) {
                    const int number = input[p] - '0';
                    // -1 means no digit yet. A 0 followed by another digit is a leading zero and
                    // is rejected.
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", is rejected; in "1::" the second colon is
            // left for the next round.
            if (p == end) return std::nullopt;
        } else if (p != end) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end. "1::2" arrives with piece 3 and compress 2,
        // so one swap exchanges indexes 2 and 7 and leaves zeros between.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces becomes "::".
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The piece before the run has already written its colon, so one more completes the
            // "::"; only a run at the start needs both. Pieces 1, six zeros and 2 give "[1::2]".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (opaque) {
        for (char c : input) {
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
        }
        return percent_encode_c0(input);
    }
    // Decoding and mapping can both produce forbidden characters, so the check has to come after
    // them: "a%2Fb" becomes "a/b" and is refused.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::nullopt;
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // A final number commits the host to IPv4: "1.2.3.4.5" is rejected and does not fall back to
    // being a name.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// Host and port of an authority (credentials already removed); the host of a special URL must
// not be empty, and a port must be a decimal number up to 65535.
std::optional<std::string> parse_host_and_port(std::string_view authority, bool special) {
    // Colons inside an IPv6 address separate no port: in "[::1]:80" only the last one does.
    bool inside_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') inside_brackets = true;
        if (authority[i] == ']') inside_brackets = false;
        if (authority[i] == ':' && !inside_brackets) {
            colon = i;
            break;
        }
    }
    const auto host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) return std::nullopt;
    if (colon != std::string_view::npos) {
        const auto port = authority.substr(colon + 1);
        // An empty port, as in "host:", passes. The port is only validated and is not part of the
        // result.
        if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
        std::uint64_t value = 0;
        // The cap keeps a long run of digits from wrapping round to a value below 65536.
        for (char c : port) value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), 1 << 20);
        if (value > 65535) return std::nullopt;
    }
    if (host_text.empty()) return std::string();
    return parse_host(host_text, !special);
}

std::optional<std::string> parse_authority(std::string_view rest, bool special) {
    // A backslash ends the authority in special URLs only; elsewhere it stays in the host text,
    // where parse_host refuses it.
    const auto end = rest.find_first_of(special ? std::string_view("/\\?#") : std::string_view("/?#"));
    std::string_view authority = rest.substr(0, end);
    // The last "@" ends the credentials, so "u:p@q@host" leaves "host".
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    return parse_host_and_port(authority, special);
}

// Percent-encodes the bytes of `input` that are controls, non-ASCII or in `extra`.
std::string percent_encode(std::string_view input, std::string_view extra) {
    std::string out;
    for (char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        // "%" is encoded only if `extra` lists it, so an existing "%20" does not become "%2520".
        if (byte < 0x20 || byte > 0x7E || extra.find(c) != std::string_view::npos) {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

bool is_double_dot(std::string_view segment) {
    if (segment.size() < 2 || segment.size() > 6) return false;
    std::string lowered;
    for (char c : segment) lowered += ascii_lower(c);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The path of a special URL: backslashes are separators, "." and ".." segments are resolved and
// the path percent-encode set is applied to what stays.
std::string parse_special_path(std::string_view input) {
    std::vector<std::string> segments;
    std::size_t start = input.empty() ? 0 : 1;  // the leading separator
    while (true) {
        const auto end = input.find_first_of("/\\", start);
        const std::string_view segment = input.substr(start, end == std::string_view::npos ? end : end - start);
        const bool last = end == std::string_view::npos;
        if (is_double_dot(segment)) {
            // At the root there is nothing to remove, so ".." cannot climb above it.
            if (!segments.empty()) segments.pop_back();
            // A final dot segment leaves a trailing slash: "/a/b/.." keeps "a", adds an empty
            // segment and gives "/a/".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(segment, " \"#<>?`{}"));
        }
        if (last) break;
        start = end + 1;
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path.empty() ? "/" : path;
}

// Runs after parse_authority has accepted the same `rest`, and finds the authority's end by the
// same delimiters. "//h\a?x#y" gives path "/a" and query "x".
void parse_special_path_and_query(std::string_view rest, Url& url) {
    const auto slashes = rest.find_first_not_of("/\\");
    rest.remove_prefix(slashes == std::string_view::npos ? rest.size() : slashes);
    const auto authority_end = rest.find_first_of("/\\?#");
    if (authority_end == std::string_view::npos) {
        url.path = "/";
        return;
    }
    rest.remove_prefix(authority_end);
    // The fragment goes first, so that a "?" inside it starts no query: "/a#b?c" has none.
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    url.path = parse_special_path(rest.substr(0, question));
    if (question != std::string_view::npos) url.query = percent_encode(rest.substr(question + 1), " \"#<>'");
}

std::optional<std::string> parse_file_host(std::string_view rest) {
    const bool two_slashes =
        rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\');
    if (!two_slashes) return std::string();
    rest.remove_prefix(2);
    const auto host_text = rest.substr(0, rest.find_first_of("/\\?#"));
    if (host_text.empty() || is_windows_drive_letter(host_text)) return std::string();
    auto host = parse_host(host_text, false);
    if (host && *host == "localhost") return std::string();
    return host;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    const std::string input = preprocess(text);
    if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < input.size() && (std::isalnum(static_cast<unsigned char>(input[colon])) || input[colon] == '+' ||
                                    input[colon] == '-' || input[colon] == '.')) {
        ++colon;
    }
    if (colon == input.size() || input[colon] != ':') return std::nullopt;
    Url url;
    for (std::size_t i = 0; i < colon; ++i) url.scheme += ascii_lower(input[i]);
    // A view into the local `input`; whatever ends up in `url` has to be a copy.
    const std::string_view rest = std::string_view(input).substr(colon + 1);

    std::optional<std::string> host;
    if (url.scheme == "file") {
        host = parse_file_host(rest);
        if (!host) return std::nullopt;
    } else if (is_special(url.scheme)) {
        const auto slashes = rest.find_first_not_of("/\\");
        host = parse_authority(rest.substr(slashes == std::string_view::npos ? rest.size() : slashes), true);
        if (!host) return std::nullopt;
        parse_special_path_and_query(rest, url);
    } else if (rest.starts_with("//")) {
        // Without the "//", as in "mailto:a@b", this branch is skipped and `host` stays nullopt,
        // which here means no host and not a failure.
        host = parse_authority(rest.substr(2), false);
        if (!host) return std::nullopt;
    }
    url.host = std::move(host);
    return url;
}

std::optional<std::string_view> plain_web_host(std::string_view text) {
    std::string_view rest = text;
    if (!rest.starts_with("http://") && !rest.starts_with("https://")) return std::nullopt;
    rest.remove_prefix(rest.find("//") + 2);
    const auto end = rest.find_first_of("/?#");
    const std::string_view host = rest.substr(0, end);
    // Such a host maps to itself in UTS #46 and is no IPv4 address. Anything else (upper case,
    // ports, credentials, percent escapes, white space, "xn--" labels, empty labels) takes the
    // full parser.
    std::size_t label = 0;  // start of the current label
    // Runs one step past the last character, so the final label gets the same checks as those
    // ended by a dot.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') {
            const char c = host[i];
            if (!(c >= 'a' && c <= 'z') && !is_ascii_digit(c) && c != '-') return std::nullopt;
            continue;
        }
        // Also catches an empty host, and a trailing dot before `host[label]` would read past the
        // end.
        if (i == label || host.substr(label, 4) == "xn--") return std::nullopt;
        if (i == host.size() && !(host[label] >= 'a' && host[label] <= 'z')) return std::nullopt;
        label = i + 1;
    }
    // Points into the caller's `text` and is valid only as long as that is.
    return host;
}

}  // namespace vorneth
