#include "core/player/soundfont.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
// A declared length is trusted this far when sizing the lists: a file may claim hours.
constexpr double kLongestSampleSeconds = 60.0;

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw_os_error("read " + name, errno);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw_os_error("read " + name, errno);
    return bytes;
}

// Decodes the region's file into `left` and `right`, emptied first but with their memory kept, and
// returns the largest |sample| of both. A mono file fills both with its channel; channels past
// the second are dropped.
float decode_region_into(const Region& region, const std::filesystem::path& dir, std::vector<float>& left,
                         std::vector<float>& right) {
    auto bytes = read_whole_file(dir / region.file, region.file);
    left.clear();
    right.clear();
    float peak = 0.0f;
    double declared_seconds = 0.0;
    bool stereo = false;
    const auto take = [&](const std::vector<std::vector<float>>& block, std::uint32_t rate) {
        if (left.empty()) {
            // Sized once from the declared length, as appending would copy the list each time it grows.
            stereo = block.size() >= 2;
            const double seconds = std::min(declared_seconds, kLongestSampleSeconds);
            const auto frames = static_cast<std::size_t>(seconds * rate) + block[0].size();
            left.reserve(frames);
            if (stereo) right.reserve(frames);
        }
        left.insert(left.end(), block[0].begin(), block[0].end());
        if (stereo) right.insert(right.end(), block[1].begin(), block[1].end());
        peak = peak_abs(block[0], stereo ? std::span<const float>(block[1]) : std::span<const float>(), peak);
    };
    try {
        decode_audio_blocks(memory_source(std::move(bytes)), take, [&](double seconds) { declared_seconds = seconds; });
    } catch (...) {
        throw_with_context("decode " + region.file);
    }
    if (!stereo) right = left;
    return peak;
}

DecodedRegion decode_region(const Region& region, const std::filesystem::path& dir) {
    DecodedRegion decoded{region, {}, {}};
    decode_region_into(region, dir, decoded.left, decoded.right);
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
    float peak = start;
    // `peak < |x|` is false for NaN, so a NaN sample keeps the running maximum.
    for (float x : left) {
        if (peak < std::abs(x)) peak = std::abs(x);
    }
    for (float x : right) {
        if (peak < std::abs(x)) peak = std::abs(x);
    }
    return peak;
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

struct Frames {
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;
};

// The region's samples scaled by `gain` as 16-bit frames into `out`, whose memory is reused;
// `trimmed` drops the silent tail.
void scale_frames(std::span<const float> left, std::span<const float> right, float gain, Tails tails, Frames& out) {
    out.left.resize(left.size());
    out.right.resize(right.size());
    quantize_scaled_i16(left, gain, out.left);
    quantize_scaled_i16(right, gain, out.right);
    if (tails == Tails::trimmed) {
        const std::size_t kept = audible_length(out.left, out.right);
        out.left.resize(kept);
        out.right.resize(kept);
    }
}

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
        Frames frames;
        scale_frames(result.decoded->left, result.decoded->right, gain, tails, frames);
        result.decoded.reset();
        frames.left.shrink_to_fit();
        frames.right.shrink_to_fit();
        soundfont.regions.push_back(RegionSample{owned_sample(std::move(frames.left), std::move(frames.right)), r.pitch,
                                                 r.lokey, r.hikey, r.lovel, r.hivel});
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

// A decode straight into a new cache file. The set's gain comes from its loudest sample, known only
// once every region is decoded, and no region is kept until then: each is scaled for the loudest
// sample seen so far and written at once, and the few scaled before a louder one turned up are
// decoded and written again at the end. The top velocity layers go first, as the loudest sample is
// almost always among them.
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
        std::vector<std::size_t> order(manifest_.samples.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return manifest_.samples[a].hivel > manifest_.samples[b].hivel;
        });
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
    void pass(const std::vector<std::size_t>& order) {
        std::atomic<std::size_t> next{0};
        run_workers(std::min(worker_count(), order.size()), [&](std::size_t) {
            Scratch scratch;
            for (std::size_t k = next++; k < order.size(); k = next++) {
                if (!region(order[k], scratch)) return;
            }
        });
    }

    // A worker's lists, kept from one region to the next: each decode refills the memory of the one
    // before instead of taking fresh pages, which the kernel would have to map and clear.
    struct Scratch {
        std::vector<float> left;
        std::vector<float> right;
        Frames frames;
    };

    // False when the build stops: nothing more can be written.
    bool region(std::size_t i, Scratch& scratch) {
        {
            const std::lock_guard lock(mutex_);
            if (write_failure_) return false;
            // Only the first failure in manifest order is reported: later regions need no decode.
            if (i > first_failure_) return true;
        }
        float region_peak = 0.0f;
        try {
            region_peak = decode_region_into(manifest_.samples[i], dir_, scratch.left, scratch.right);
        } catch (const std::exception&) {
            const std::lock_guard lock(mutex_);
            if (i < first_failure_) {
                first_failure_ = i;
                decode_failure_ = std::current_exception();
            }
            return true;
        }
        float peak = 0.0f;
        {
            const std::lock_guard lock(mutex_);
            peak_ = std::max(peak_, region_peak);
            peak = peak_;
        }
        scale_frames(scratch.left, scratch.right, gain_for(peak), Tails::trimmed, scratch.frames);
        try {
            writer_.put(i, scratch.frames.left, scratch.frames.right);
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
