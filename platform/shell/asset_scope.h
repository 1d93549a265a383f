#pragma once
// The `asset` scheme's rule: a request names a file by its percent-encoded absolute path, and
// only regular files inside the scope folder are served. The check runs on the decoded path
// after every symlink is resolved, so "..", encoded or not, and links that point out fail.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vorneth::platform {

// The file to serve for the path part of an asset address ("/%2Fhome%2F..." or "/home/..."),
// or nullopt when it is not a regular file inside `scope`.
std::optional<std::filesystem::path> resolve_asset_request(const std::filesystem::path& scope,
                                                           std::string_view encoded_path);

// Percent-decoding; nullopt on a malformed escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vorneth::platform
