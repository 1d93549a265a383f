#pragma once
// The sync routes through which a paired device (or the owner) mirrors the library: a manifest
// of the ready songs with a short hash of each, one song's notes, and one song's cover.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "app/api/router.h"
#include "platform/shell/app_handle.h"

namespace vorneth::api {

// The first 16 hex digits of SHA-256 over the title, a line feed and the stored notes text.
std::string song_sync_hash(std::string_view title, std::string_view notes_text);

// {"protocolVersion":1,"songs":[...]}: every ready song with notes, newest first.
boost::asio::awaitable<Response> get_sync_manifest(platform::AppHandle& app);
// The song with its notes (fingers suggested first when it has none); 404 unless ready.
boost::asio::awaitable<Response> get_sync_song(platform::AppHandle& app, std::string id);
// The cover's bytes with its image type, cacheable privately for a day.
boost::asio::awaitable<Response> get_sync_cover(platform::AppHandle& app, std::string id);

// "image/png", "image/webp", else "image/jpeg", by the path's extension in any case.
std::string_view cover_content_type(std::string_view path);

}  // namespace vorneth::api
