#include "core/player/soundfont.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <thread>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "core/decode.h"
#include "core/player/pcm.h"
#include "core/player/sample_cache.h"

namespace vorneth {

namespace json {

template <>
struct FromJson<Region> {
    static Region read(const Value& value) {
        return read_record(value, "Region", 6, [](RecordReader& r) {
            Region region;
            region.file = r.required<std::string>("file");
            region.pitch = r.required<std::uint8_t>("pitch");
            region.lokey = r.required<std::uint8_t>("lokey");
            region.hikey = r.required<std::uint8_t>("hikey");
            region.lovel = r.required<std::uint8_t>("lovel");
            region.hivel = r.required<std::uint8_t>("hivel");
            return region;
        });
    }
};

template <>
struct FromJson<Manifest> {
    static Manifest read(const Value& value) {
        return read_record(value, "Manifest", 2, [](RecordReader& r) {
            Manifest manifest;
            manifest.rate = r.required<std::uint32_t>("rate");
            manifest.samples = r.required<std::vector<Region>>("samples");
            return manifest;
        });
    }
};

}  // namespace json

namespace {

constexpr std::string_view kLogTarget = "vorneth_core::player::soundfont";
constexpr float kTargetPeak = 0.9f;

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw_os_error("read " + name, errno);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw_os_error("read " + name, errno);
    return bytes;
}

// std::max(peak, |x|) keeps `peak` when |x| is NaN, so a NaN sample never wins; the maxima of a
// fixed number of interleaved runs become vector code, whatever the optimisation level.
float peak_of(std::span<const float> samples, float start) {
    constexpr std::size_t kRuns = 16;
    std::array<float, kRuns> peaks;
    peaks.fill(start);
    std::size_t i = 0;
    for (; i + kRuns <= samples.size(); i += kRuns) {
        for (std::size_t j = 0; j < kRuns; ++j) peaks[j] = std::max(peaks[j], std::abs(samples[i + j]));
    }
    float peak = start;
    for (float p : peaks) peak = std::max(peak, p);
    for (; i < samples.size(); ++i) peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

// Receives one decoded block of a region: its left and right channel, of one length.
using RegionBlockSink = std::function<void(std::span<const float> left, std::span<const float> right)>;

// Decodes the region's file block by block. A mono file gives its channel as both; channels past
// the second are dropped.
void decode_region_blocks(const Region& region, const std::filesystem::path& dir, const RegionBlockSink& take) {
    auto bytes = read_whole_file(dir / region.file, region.file);
    try {
        decode_audio_blocks(memory_source(std::move(bytes)),
                            [&](const std::vector<std::vector<float>>& block, std::uint32_t) {
                                take(block[0], block.size() >= 2 ? block[1] : block[0]);
                            });
    } catch (...) {
        throw_with_context("decode " + region.file);
    }
}

DecodedRegion decode_region(const Region& region, const std::filesystem::path& dir) {
    DecodedRegion decoded{region, {}, {}};
    decode_region_blocks(region, dir, [&](std::span<const float> left, std::span<const float> right) {
        decoded.left.insert(decoded.left.end(), left.begin(), left.end());
        decoded.right.insert(decoded.right.end(), right.begin(), right.end());
    });
    return decoded;
}

// Two workers, not one per processor: decoding runs beside the window's first frames and the
// other programs of the desktop, and happens once per sample set, the cache serving later starts.
constexpr std::size_t kDecodeWorkers = 2;

std::size_t worker_count() {
    return std::min<std::size_t>(kDecodeWorkers, std::max(1u, std::thread::hardware_concurrency()));
}

// Runs `body(worker)` on `workers` threads, all started before any is waited for. A worker that
// cannot start fails the call; the ones already running finish first, as they use the caller's frame.
void run_workers(std::size_t workers, const std::function<void(std::size_t)>& body) {
    std::vector<std::exception_ptr> escaped(workers);
    std::vector<NamedThread> threads;
    threads.reserve(workers);
    auto join_all = [&] {
        for (auto& thread : threads) thread.join();
    };
    for (std::size_t w = 0; w < workers; ++w) {
        try {
            threads.push_back(spawn_thread("soundfont-part", [&, w] {
                try {
                    body(w);
                } catch (...) {
                    escaped[w] = std::current_exception();
                }
            }));
        } catch (const std::exception&) {
            join_all();
            throw_with_context("start a decode worker");
        }
    }
    join_all();
    if (std::any_of(escaped.begin(), escaped.end(), [](const auto& e) { return e != nullptr; })) {
        fatal("decode thread");
    }
}

// One worker per chunk of consecutive regions; the results come back joined in manifest order.
std::vector<RegionResult> decode_in_parallel(const Manifest& manifest, const std::filesystem::path& dir) {
    const std::size_t n = manifest.samples.size();
    const std::size_t chunk = std::max<std::size_t>(1, (n + worker_count() - 1) / worker_count());
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::vector<std::vector<RegionResult>> results(chunks);
    run_workers(chunks, [&](std::size_t c) {
        results[c] = decode_regions({manifest.samples.data() + c * chunk, std::min(chunk, n - c * chunk)}, dir);
    });
    std::vector<RegionResult> joined;
    joined.reserve(n);
    for (auto& list : results) std::move(list.begin(), list.end(), std::back_inserter(joined));
    return joined;
}

}  // namespace

SoundfontCell::~SoundfontCell() { delete value_.load(std::memory_order_acquire); }

bool SoundfontCell::publish(std::unique_ptr<Soundfont> soundfont) {
    Soundfont* expected = nullptr;
    if (!value_.compare_exchange_strong(expected, soundfont.get(), std::memory_order_release,
                                        std::memory_order_relaxed)) {
        return false;
    }
    soundfont.release();
    return true;
}

Manifest parse_manifest(std::string_view bytes) { return json::parse_as<Manifest>(bytes); }

std::vector<RegionResult> decode_regions(std::span<const Region> regions, const std::filesystem::path& dir) {
    std::vector<RegionResult> out;
    out.reserve(regions.size());
    for (const Region& region : regions) {
        try {
            out.push_back({decode_region(region, dir), nullptr});
        } catch (const std::exception&) {
            out.push_back({std::nullopt, std::current_exception()});
        }
    }
    return out;
}

float peak_abs(std::span<const float> left, std::span<const float> right, float start) {
    return peak_of(right, peak_of(left, start));
}

std::shared_ptr<const SampleData> owned_sample(std::vector<std::int16_t> left, std::vector<std::int16_t> right) {
    auto lists = std::make_shared<const std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>>>(
        std::move(left), std::move(right));
    return std::make_shared<const SampleData>(SampleData{lists->first, lists->second, lists});
}

std::size_t audible_length(std::span<const std::int16_t> left, std::span<const std::int16_t> right) {
    const std::size_t size = std::min(left.size(), right.size());
    std::size_t n = size;
    while (n > 0 && std::abs(left[n - 1]) <= kTailFloor && std::abs(right[n - 1]) <= kTailFloor) --n;
    // One quiet frame more: a voice interpolates from the last audible frame towards the next.
    return n == 0 ? 0 : std::min(size, n + 1);
}

namespace {

struct ManifestFile {
    std::vector<std::uint8_t> bytes;
    Manifest manifest;

    std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

ManifestFile read_manifest(const std::filesystem::path& dir) {
    const auto path = dir / "manifest.json";
    ManifestFile file;
    file.bytes = read_whole_file(path, path.string());
    file.manifest = parse_manifest(file.text());
    return file;
}

float gain_for(float peak) { return peak > 0.0f ? kTargetPeak / peak : 1.0f; }

// The region's samples scaled by `gain` as 16-bit lists; `trimmed` drops the silent tail.
std::shared_ptr<const SampleData> scaled_sample(const DecodedRegion& decoded, float gain, Tails tails) {
    std::vector<std::int16_t> left(decoded.left.size());
    std::vector<std::int16_t> right(decoded.right.size());
    quantize_scaled_i16(decoded.left, gain, left);
    quantize_scaled_i16(decoded.right, gain, right);
    if (tails == Tails::trimmed) {
        const std::size_t kept = audible_length(left, right);
        left.resize(kept);
        right.resize(kept);
        left.shrink_to_fit();
        right.shrink_to_fit();
    }
    return owned_sample(std::move(left), std::move(right));
}

// One region's 16-bit frames in lists that a worker reuses from region to region: a decode
// overwrites the memory of the one before, where fresh lists would cost a copy each time they
// grew and a page fault every few kilobytes, dear in a virtual machine.
class FrameLists {
public:
    void clear() { size_ = 0; }
    // `count` more frames at the end, to be filled.
    std::pair<std::span<std::int16_t>, std::span<std::int16_t>> append(std::size_t count) {
        if (left_.size() < size_ + count) {
            left_.resize(std::max(size_ + count, 2 * left_.size()));
            right_.resize(left_.size());
        }
        const std::size_t at = std::exchange(size_, size_ + count);
        return {{left_.data() + at, count}, {right_.data() + at, count}};
    }
    void trim(std::size_t size) { size_ = std::min(size_, size); }
    std::span<const std::int16_t> left() const { return {left_.data(), size_}; }
    std::span<const std::int16_t> right() const { return {right_.data(), size_}; }

private:
    std::vector<std::int16_t> left_;
    std::vector<std::int16_t> right_;
    std::size_t size_ = 0;
};

Soundfont decode_soundfont(const Manifest& manifest, const std::filesystem::path& dir, Tails tails) {
    std::vector<RegionResult> results = decode_in_parallel(manifest, dir);
    for (const auto& result : results) {
        if (result.error) std::rethrow_exception(result.error);
    }
    if (results.empty()) throw Error("soundfont has no samples");

    float peak = 0.0f;
    for (const auto& result : results) peak = peak_abs(result.decoded->left, result.decoded->right, peak);
    const float gain = gain_for(peak);

    Soundfont soundfont;
    soundfont.rate = manifest.rate;
    soundfont.regions.reserve(results.size());
    for (auto& result : results) {
        const Region r = result.decoded->region;
        auto sample = scaled_sample(*result.decoded, gain, tails);
        result.decoded.reset();
        soundfont.regions.push_back(RegionSample{std::move(sample), r.pitch, r.lokey, r.hikey, r.lovel, r.hivel});
    }
    return soundfont;
}

// The cached set, or nullopt when there is none for this sample set (or it cannot be read).
std::optional<Soundfont> cached_soundfont(const SoundfontSource& source, const ManifestFile& file,
                                          const std::optional<std::string>& stamp) {
    if (!source.cache || !stamp) return std::nullopt;
    try {
        return read_sample_cache(*source.cache, *stamp, file.manifest);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "piano cache: {}", error_text(e));
        return std::nullopt;
    }
}

// The file's size over the frame count that its last Ogg page gives; 0 when there is no such page.
double ogg_bytes_per_frame(const std::filesystem::path& file) {
    constexpr std::size_t kLongestPage = 65307;  // header, 255 lacing values, 255 full segments
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    std::string tail(static_cast<std::size_t>(std::min<std::streamoff>(size, kLongestPage)), '\0');
    in.seekg(size - static_cast<std::streamoff>(tail.size()));
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return 0.0;
    const std::size_t page = tail.rfind("OggS");
    std::int64_t frames = 0;
    if (page == std::string::npos || page + 6 + sizeof frames > tail.size()) return 0.0;
    std::memcpy(&frames, tail.data() + page + 6, sizeof frames);  // the granule position, little-endian
    return frames > 0 ? static_cast<double>(size) / static_cast<double>(frames) : 0.0;
}

// A decode straight into a new cache file. The set's gain comes from its loudest sample, known only
// once every region is decoded, and no region is kept until then: each is scaled, block by block
// as it is decoded, for the loudest sample seen before it and written at once. A region louder
// than that, and the few written before a louder one turned up, are decoded and written again at
// the end. The top velocity layers go first, as the loudest sample is almost always among them.
class CacheBuild {
public:
    CacheBuild(const Manifest& manifest, const std::filesystem::path& dir, SampleCacheWriter& writer)
        : manifest_(manifest),
          dir_(dir),
          writer_(writer),
          scaled_for_(manifest.samples.size()),
          first_failure_(manifest.samples.size()) {}

    // Every region in the cache, scaled for the whole set's peak; false (logged) when the cache
    // cannot be written. Throws the decode error of the first region in manifest order that fails.
    bool run() {
        std::vector<std::size_t> order = loudest_first();
        // Decoding is deterministic, so a second pass meets no louder sample and ends the loop.
        while (!order.empty()) {
            pass(order);
            if (write_failure_) {
                log::warn(kLogTarget, "piano cache: {}", error_text(write_failure_));
                return false;
            }
            if (decode_failure_) std::rethrow_exception(decode_failure_);
            order.clear();
            for (std::size_t i = 0; i < scaled_for_.size(); ++i) {
                if (scaled_for_[i] != peak_) order.push_back(i);
            }
        }
        return true;
    }

private:
    // The top velocity layer first, and in it the samples that take the most bytes a frame: Vorbis
    // spends more on louder, brighter sound, so the set's peak is met early and few regions are
    // written before it is known. The order changes only the work, never the frames.
    std::vector<std::size_t> loudest_first() const {
        const auto& regions = manifest_.samples;
        std::vector<std::size_t> order(regions.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return regions[a].hivel > regions[b].hivel; });
        const auto layer_end = std::find_if(order.begin(), order.end(), [&](std::size_t i) {
            return regions[i].hivel != regions[order.front()].hivel;
        });
        std::vector<std::pair<double, std::size_t>> layer;
        for (auto it = order.begin(); it != layer_end; ++it) {
            layer.emplace_back(ogg_bytes_per_frame(dir_ / regions[*it].file), *it);
        }
        std::stable_sort(layer.begin(), layer.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::transform(layer.begin(), layer.end(), order.begin(), [](const auto& entry) { return entry.second; });
        return order;
    }

    void pass(const std::vector<std::size_t>& order) {
        std::atomic<std::size_t> next{0};
        run_workers(std::min(worker_count(), order.size()), [&](std::size_t) {
            FrameLists frames;
            for (std::size_t k = next++; k < order.size(); k = next++) {
                if (!region(order[k], frames)) return;
            }
        });
    }

    // False when the build stops: nothing more can be written.
    bool region(std::size_t i, FrameLists& frames) {
        float peak = 0.0f;
        {
            const std::lock_guard lock(mutex_);
            if (write_failure_) return false;
            // Only the first failure in manifest order is reported: later regions need no decode.
            if (i > first_failure_) return true;
            peak = peak_;
        }
        const float gain = gain_for(peak);
        float region_peak = 0.0f;
        frames.clear();
        try {
            decode_region_blocks(manifest_.samples[i], dir_,
                                 [&](std::span<const float> left, std::span<const float> right) {
                                     region_peak = peak_abs(left, right, region_peak);
                                     const auto [left16, right16] = frames.append(left.size());
                                     quantize_scaled_i16(left, gain, left16);
                                     quantize_scaled_i16(right, gain, right16);
                                 });
        } catch (const std::exception&) {
            const std::lock_guard lock(mutex_);
            if (i < first_failure_) {
                first_failure_ = i;
                decode_failure_ = std::current_exception();
            }
            return true;
        }
        if (region_peak > peak) {
            // Scaled for a quieter set than it belongs to: left for the next pass.
            const std::lock_guard lock(mutex_);
            peak_ = std::max(peak_, region_peak);
            return true;
        }
        frames.trim(audible_length(frames.left(), frames.right()));
        try {
            writer_.put(i, frames.left(), frames.right());
        } catch (const std::exception&) {
            const std::lock_guard lock(mutex_);
            write_failure_ = std::current_exception();
            return false;
        }
        const std::lock_guard lock(mutex_);
        scaled_for_[i] = peak;
        return true;
    }

    const Manifest& manifest_;
    const std::filesystem::path& dir_;
    SampleCacheWriter& writer_;
    std::mutex mutex_;                              // guards the members below
    float peak_ = 0.0f;                             // the loudest sample decoded so far
    std::vector<std::optional<float>> scaled_for_;  // per region: the peak its written frames were scaled for
    std::size_t first_failure_;
    std::exception_ptr decode_failure_;
    std::exception_ptr write_failure_;
};

// The set decoded into a new cache and mapped from it, so no more than a region or two per worker
// is ever held decoded. nullopt (logged) when the cache cannot be written or mapped.
std::optional<Soundfont> decode_into_cache(const SoundfontSource& source, const ManifestFile& file,
                                           const std::string& stamp) {
    if (file.manifest.samples.empty()) throw Error("soundfont has no samples");
    std::optional<SampleCacheWriter> writer;
    try {
        writer.emplace(*source.cache, stamp, file.manifest.samples.size());
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "piano cache: {}", error_text(e));
        return std::nullopt;
    }
    CacheBuild build(file.manifest, source.dir, *writer);
    if (!build.run()) return std::nullopt;
    try {
        writer->commit();
        if (auto mapped = read_sample_cache(*source.cache, stamp, file.manifest)) return mapped;
        log::warn(kLogTarget, "piano cache: {} does not read back", source.cache->string());
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "piano cache: {}", error_text(e));
    }
    return std::nullopt;
}

}  // namespace

Soundfont open_soundfont(const SoundfontSource& source) {
    const ManifestFile file = read_manifest(source.dir);
    // Hashed only when there is a cache to check: a start without one never touches the crypto
    // library, which a process exiting under this detached thread may already have torn down.
    const std::optional<std::string> stamp =
        source.cache ? sample_set_stamp(source.dir, file.text(), file.manifest) : std::nullopt;
    if (auto cached = cached_soundfont(source, file, stamp)) return std::move(*cached);
    if (source.before_decoding) source.before_decoding();
    std::optional<Soundfont> loaded;
    if (source.cache && stamp) loaded = decode_into_cache(source, file, *stamp);
    // Without a cache the decoded set stays in memory whole: tests, tools, or a data folder that
    // cannot take the file.
    if (!loaded) loaded = decode_soundfont(file.manifest, source.dir, Tails::trimmed);
    // The decode freed its lists in many pieces that the heap would otherwise keep.
    malloc_trim(0);
    return std::move(*loaded);
}

Soundfont build_soundfont(const std::filesystem::path& dir, Tails tails) {
    const ManifestFile file = read_manifest(dir);
    return decode_soundfont(file.manifest, dir, tails);
}

void load_soundfont(const SoundfontSource& source, const std::shared_ptr<SoundfontCell>& cell) {
    try {
        cell->publish(std::make_unique<Soundfont>(open_soundfont(source)));
    } catch (const FatalError&) {
        throw;
    } catch (const std::exception& e) {
        log::error(kLogTarget, "soundfont: {}", error_text(e));
    }
}

NamedThread start_soundfont_thread(SoundfontSource source, std::shared_ptr<SoundfontCell> cell) {
    try {
        return spawn_thread("soundfont",
                            [source = std::move(source), cell = std::move(cell)] { load_soundfont(source, cell); });
    } catch (...) {
        fatal("spawn soundfont thread");
    }
}

}  // namespace vorneth
