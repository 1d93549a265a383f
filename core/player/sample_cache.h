#pragma once
// The decoded piano kept in the data folder between runs: every region's 16-bit frames after the
// common gain and the tail trimming, under a stamp of the sample set it came from. A later start
// maps the file instead of decoding; a stamp that no longer matches makes it a stale file that
// the next decode replaces.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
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

// Builds a new cache region by region, in any order and from several threads at once, in a file
// beside `file`: regions go to the disk as they come, so none has to stay in memory. `file` is
// replaced only by commit; a writer dropped before that leaves no file behind. Every failure
// throws Error("write <file>") caused by the OS error.
class SampleCacheWriter {
public:
    SampleCacheWriter(const std::filesystem::path& file, std::string_view stamp, std::size_t regions);
    ~SampleCacheWriter();
    SampleCacheWriter(const SampleCacheWriter&) = delete;
    SampleCacheWriter& operator=(const SampleCacheWriter&) = delete;

    // Region `index`'s frames (both channels of one length), in the room of frames it was given
    // before when they fit there.
    void put(std::size_t index, std::span<const std::int16_t> left, std::span<const std::int16_t> right);
    // Writes the table of regions and renames the file over `file`; every region was put.
    void commit();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vorneth
