#pragma once
// The decoded piano kept in the data folder between runs: every region's 16-bit frames after the
// common gain and the tail trimming, under a stamp of the sample set it came from. A later start
// maps the file instead of decoding; a stamp that no longer matches makes it a stale file that
// the next decode replaces.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/player/soundfont.h"

namespace vorneth {

// What the cache stands for: the cache format, the manifest's bytes and each sample file's name,
// size and change time. nullopt when a sample file cannot be examined: an incomplete set has no
// cache.
std::optional<std::string> sample_set_stamp(const std::filesystem::path& dir, std::string_view manifest_bytes,
                                            const Manifest& manifest);

// The cached set when `file` exists, carries `stamp` and holds one sample per region of the
// manifest; nullopt otherwise. Throws Error("map <file>") when it exists but cannot be mapped.
std::optional<Soundfont> read_sample_cache(const std::filesystem::path& file, std::string_view stamp,
                                           const Manifest& manifest);

// Replaces `file` with the set under `stamp` (written beside it, then renamed over it). Throws
// Error("write <file>") caused by the OS error.
void write_sample_cache(const std::filesystem::path& file, std::string_view stamp, const Soundfont& soundfont);

}  // namespace vorneth
