#pragma once
// The background job of a link import: metadata and title from yt-dlp, the cover picture, the
// audio download into the media folder, then the audio transcription; ends through finish_import.
#include <filesystem>
#include <memory>
#include <string>

#include "base/url.h"
#include "platform/shell/app_handle.h"

namespace vorneth {

struct LinkImportJob {
    platform::AppHandle* app;
    std::string song_id;
    std::string link;  // as the caller gave it
    Url url;
    std::string kind;  // "url"
    std::filesystem::path media_dir;
    std::shared_ptr<std::filesystem::path> ytdlp_path;
};

void run_link_import(LinkImportJob job);

// Host without one leading "www.", path, and "?query" when there is one.
std::string link_fallback_title(const Url& url);
// "jpg", "jpeg", "png" or "webp" from the picture's address, else "jpg".
std::string thumbnail_extension(std::string_view address);

}  // namespace vorneth
