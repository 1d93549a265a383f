#pragma once
// Files embedded into the program (brotli-compressed at build time), served by path and
// decompressed on request.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorneth::platform {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/..."
    std::span<const unsigned char> brotli;
    std::size_t plain_size;
};

// The asset at `path` ("/" means "/index.html"); nullopt when the table has none.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);
// The asset's bytes. Throws Error when the stored bytes do not decompress to the stored size.
std::string decompress_asset(const EmbeddedAsset& asset);
// The content type served for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace vorneth::platform
