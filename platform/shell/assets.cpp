/*
 * Looks up embedded files by exact path, unpacks them in one call and picks a content type from
 * the end of the path. The functions keep no state; find_asset returns a pointer into the caller's
 * table, which must stay alive while the pointer is used.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "base/error.h"

namespace vorneth::platform {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
    if (path == "/" || path.empty()) path = "/index.html";
    for (const auto& asset : assets) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

std::string decompress_asset(const EmbeddedAsset& asset) {
    std::string plain(asset.plain_size, '\0');
    std::size_t size = plain.size();
    auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(plain.data()));
    // The decoder fails when the output needs more than `plain_size` bytes, and sets `size` to
    // what it wrote, so a result that is too short is caught as well.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
        throw Error("embedded asset " + std::string(asset.path) + " is damaged");
    }
    return plain;
}

std::string_view mime_type_for(std::string_view path) {
    // The count must match the rows: a surplus entry would have an empty extension, which matches
    // any nonempty path and yields an empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},
        {".ogg", "audio/ogg"},
        {".wav", "audio/wav"},
    }};
    for (const auto& [extension, type] : types) {
        // The comparison is case-sensitive, so "/A.PNG" falls through to the generic type.
        if (path.size() > extension.size() && path.substr(path.size() - extension.size()) == extension) return type;
    }
    return "application/octet-stream";
}

}  // namespace vorneth::platform
