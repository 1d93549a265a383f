#pragma once
// The sampled piano: a folder of sample files and "manifest.json", loaded once on the
// "soundfont" thread and published into a write-once cell the render callback reads without
// a lock. The decoded set is kept in a cache file between runs (core/player/sample_cache.h).
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"

namespace vorneth {

struct Region {
    std::string file;        // relative to the soundfont folder
    std::uint8_t pitch = 0;  // root: the note at which the sample sounds unshifted
    std::uint8_t lokey = 0;
    std::uint8_t hikey = 0;
    std::uint8_t lovel = 0;
    std::uint8_t hivel = 0;
};

struct Manifest {
    std::uint32_t rate = 0;       // every sample plays at this rate, whatever its file says
    std::vector<Region> samples;  // search order of the sampler
};

struct DecodedRegion {
    Region region;
    std::vector<float> left;
    std::vector<float> right;
};

// One region's outcome on a worker: decoded, or the error that stopped it.
struct RegionResult {
    std::optional<DecodedRegion> decoded;
    std::exception_ptr error;
};

// Immutable once built; voices hold it alive while they sound. Both views point into
// `storage`: lists of its own, or the mapped cache file shared by the whole set.
struct SampleData {
    std::span<const std::int16_t> left;
    std::span<const std::int16_t> right;  // same length as left
    std::shared_ptr<const void> storage;
};

// Sample data that owns its two lists.
std::shared_ptr<const SampleData> owned_sample(std::vector<std::int16_t> left, std::vector<std::int16_t> right);

// Samples at or below this magnitude (about -84 dB of full scale) are under the audible floor.
inline constexpr int kTailFloor = 2;

// Frames through the last one where either channel rises above the floor, and one after it: the
// rest of a decaying sample is silence to the ear and is dropped.
std::size_t audible_length(std::span<const std::int16_t> left, std::span<const std::int16_t> right);

struct RegionSample {
    std::shared_ptr<const SampleData> sample;
    std::uint8_t pitch = 0;
    std::uint8_t lokey = 0;
    std::uint8_t hikey = 0;
    std::uint8_t lovel = 0;
    std::uint8_t hivel = 0;
};

struct Soundfont {
    std::vector<RegionSample> regions;  // manifest order
    std::uint32_t rate = 0;
};

// Filled at most once (release), read from the audio thread without blocking (acquire).
class SoundfontCell {
public:
    SoundfontCell() = default;
    ~SoundfontCell();
    SoundfontCell(const SoundfontCell&) = delete;
    SoundfontCell& operator=(const SoundfontCell&) = delete;

    // nullptr while empty; once filled, the value never changes or goes away.
    const Soundfont* get() const noexcept { return value_.load(std::memory_order_acquire); }
    // False (and the value dropped) when the cell was already filled.
    bool publish(std::unique_ptr<Soundfont> soundfont);

private:
    std::atomic<Soundfont*> value_{nullptr};
};

// The JSON reader's errors for missing, repeated or out-of-range keys and trailing text.
Manifest parse_manifest(std::string_view bytes);

// Decodes a consecutive slice of regions; one entry per region, in order. Never throws for a
// region: "read <file>" and "decode <file>" errors are kept in its entry.
std::vector<RegionResult> decode_regions(std::span<const Region> regions, const std::filesystem::path& dir);

// The largest of `start` and every |sample|; NaN never wins.
float peak_abs(std::span<const float> left, std::span<const float> right, float start);

enum class Tails { kept, trimmed };

// Reads the manifest, decodes every region on two workers and scales the whole set so that its
// loudest sample peaks at 0.9; `trimmed` drops the silent tails. Throws on the first failure.
Soundfont build_soundfont(const std::filesystem::path& dir, Tails tails = Tails::trimmed);

struct SoundfontSource {
    // A folder alone: no cache, decoding at once.
    SoundfontSource(std::filesystem::path folder) : dir(std::move(folder)) {}

    std::filesystem::path dir;
    // The decoded set from an earlier run, used while it carries the stamp of the sample set.
    std::optional<std::filesystem::path> cache;
    // Blocks until decoding may take the processors (the window is up); empty: at once.
    std::function<void()> before_decoding;
};

// The set from a cache that matches the sample set, mapped; otherwise decoded (after
// `before_decoding`) region by region into a new cache, then mapped: a cache that cannot be read
// or written is logged and costs a decode held whole in memory. Throws the errors of
// build_soundfont.
Soundfont open_soundfont(const SoundfontSource& source);

// The body of the "soundfont" thread: publishes open_soundfont's set into the cell, or logs
// "soundfont: <error>".
void load_soundfont(const SoundfontSource& source, const std::shared_ptr<SoundfontCell>& cell);

// Starts the "soundfont" thread; nothing waits for it.
NamedThread start_soundfont_thread(SoundfontSource source, std::shared_ptr<SoundfontCell> cell);

}  // namespace vorneth
