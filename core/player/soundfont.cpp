#include "core/player/soundfont.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "core/decode.h"
#include "core/player/pcm.h"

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
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_os_error("read " + name, errno);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw_os_error("read " + name, errno);
    return bytes;
}

DecodedRegion decode_region(const Region& region, const std::filesystem::path& dir) {
    auto bytes = read_whole_file(dir / region.file, region.file);
    DecodedAudio audio;
    try {
        audio = decode_audio(memory_source(std::move(bytes)), "ogg");
    } catch (...) {
        throw_with_context("decode " + region.file);
    }
    DecodedRegion decoded{region, std::move(audio.channels[0]), {}};
    decoded.right = audio.channels.size() >= 2 ? std::move(audio.channels[1]) : decoded.left;
    return decoded;
}

std::size_t worker_count() {
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 4 : reported;
}

// One worker per chunk of consecutive regions, all started before any is waited for; the
// results come back joined in manifest order.
std::vector<RegionResult> decode_in_parallel(const Manifest& manifest, const std::filesystem::path& dir) {
    const std::size_t n = manifest.samples.size();
    const std::size_t chunk = std::max<std::size_t>(1, (n + worker_count() - 1) / worker_count());
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::vector<std::vector<RegionResult>> results(chunks);
    std::vector<std::exception_ptr> escaped(chunks);
    std::vector<NamedThread> workers;
    workers.reserve(chunks);
    auto join_all = [&] {
        for (auto& worker : workers) worker.join();
    };
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::span<const Region> slice(manifest.samples.data() + c * chunk, std::min(chunk, n - c * chunk));
        try {
            workers.push_back(spawn_thread("soundfont-part", [&, c, slice] {
                try {
                    results[c] = decode_regions(slice, dir);
                } catch (...) {
                    escaped[c] = std::current_exception();
                }
            }));
        } catch (const std::exception&) {
            // The workers already running use this frame's lists: they finish before it unwinds.
            join_all();
            throw_with_context("start a decode worker");
        }
    }
    join_all();
    if (std::any_of(escaped.begin(), escaped.end(), [](const auto& e) { return e != nullptr; })) {
        fatal("decode thread");
    }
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

Soundfont build_soundfont(const std::filesystem::path& dir) {
    const auto manifest_path = dir / "manifest.json";
    const auto bytes = read_whole_file(manifest_path, manifest_path.string());
    const Manifest manifest =
        parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    std::vector<RegionResult> results = decode_in_parallel(manifest, dir);
    for (const auto& result : results) {
        if (result.error) std::rethrow_exception(result.error);
    }
    if (results.empty()) throw Error("soundfont has no samples");

    float peak = 0.0f;
    for (const auto& result : results) peak = peak_abs(result.decoded->left, result.decoded->right, peak);
    const float gain = peak > 0.0f ? kTargetPeak / peak : 1.0f;

    Soundfont soundfont;
    soundfont.rate = manifest.rate;
    soundfont.regions.reserve(results.size());
    for (auto& result : results) {
        DecodedRegion decoded = std::move(*result.decoded);
        result.decoded.reset();
        for (float& x : decoded.left) x *= gain;
        for (float& x : decoded.right) x *= gain;
        auto [left, right] = to_i16_channels(decoded.left, decoded.right);
        const Region& r = decoded.region;
        soundfont.regions.push_back(
            RegionSample{std::make_shared<const SampleData>(SampleData{std::move(left), std::move(right)}), r.pitch,
                         r.lokey, r.hikey, r.lovel, r.hivel});
    }
    return soundfont;
}

void load_soundfont(const std::filesystem::path& dir, const std::shared_ptr<SoundfontCell>& cell) {
    try {
        cell->publish(std::make_unique<Soundfont>(build_soundfont(dir)));
    } catch (const FatalError&) {
        throw;
    } catch (const std::exception& e) {
        log::error(kLogTarget, "soundfont: {}", error_text(e));
    }
}

NamedThread start_soundfont_thread(std::filesystem::path dir, std::shared_ptr<SoundfontCell> cell) {
    try {
        return spawn_thread("soundfont", [dir = std::move(dir), cell = std::move(cell)] { load_soundfont(dir, cell); });
    } catch (...) {
        fatal("spawn soundfont thread");
    }
}

}  // namespace vorneth
