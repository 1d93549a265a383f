/*
 * Turns the path of an asset request into a file on disk or refuses it. resolve_asset_request
 * decodes the text, makes both scope and file canonical, and compares them before it checks the
 * file type. A failed step gives nullopt without telling which one it was.
 */
#include "platform/shell/asset_scope.h"

#include <string>
#include <system_error>

namespace vorneth::platform {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Comparing whole components keeps /data/ab out of the folder /data/a, which a plain text prefix
// would let in. The folder does not count as inside itself, since a component must be left over.
bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& file) {
    auto f = file.begin();
    for (auto part = folder.begin(); part != folder.end(); ++part, ++f) {
        if (part->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *part) return false;
    }
    return f != file.end();
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // For "%4" the check is 0 + 2 >= 2, so the cut-off escape is refused before anything
            // is read past the end.
            if (i + 2 >= text.size()) return std::nullopt;
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the slash. Decoded characters are not scanned again,
            // so "%252F" ends as the text "%2F".
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

std::optional<std::filesystem::path> resolve_asset_request(const std::filesystem::path& scope,
                                                           std::string_view encoded_path) {
    if (!encoded_path.empty() && encoded_path.front() == '/') encoded_path.remove_prefix(1);
    auto decoded = percent_decode(encoded_path);
    if (!decoded || decoded->empty()) return std::nullopt;
    // Both "/%2Fhome%2Fu%2Fa.png" and "/home/u/a.png" name /home/u/a.png.
    std::filesystem::path requested(decoded->front() == '/' ? *decoded : "/" + *decoded);

    std::error_code error;
    auto folder = std::filesystem::canonical(scope, error);
    if (error) return std::nullopt;
    // canonical fails for a path that does not exist, so a missing file is refused here.
    auto file = std::filesystem::canonical(requested, error);
    if (error) return std::nullopt;
    if (!is_inside(folder, file)) return std::nullopt;
    if (!std::filesystem::is_regular_file(file, error) || error) return std::nullopt;
    return file;
}

}  // namespace vorneth::platform
