#include "core/player/sample_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tests/support/temp_dir.h"
#include "core/player/sampler.h"
#include "core/player/soundfont.h"
#include "core/tests/support/soundfont.h"

// Live bytes taken through operator new (the decoded lists and frames), and their peak.
namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool heap_bytes_counted = false;
#else
constexpr bool heap_bytes_counted = true;
#endif
std::atomic<std::size_t> live_heap_bytes{0};
std::atomic<std::size_t> max_heap_bytes{0};

// The most bytes `body` held at once on top of what was live before it.
template <typename Body>
std::size_t peak_heap_bytes(Body&& body) {
    const std::size_t base = live_heap_bytes.load();
    max_heap_bytes = base;
    body();
    return max_heap_bytes.load() - base;
}
}  // namespace

namespace vorneth {
namespace {

using testing::TempDir;
using testing::ToneRegion;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kPeriod = 256;

// A region whose tone decays into silence the way a struck string does, so trimming has a tail
// to take: `sox_effects` shape the tone after the synth.
struct DecayingRegion {
    ToneRegion tone;
    std::vector<std::string> sox_effects;
};

void make_decaying_soundfont(const std::filesystem::path& dir, const std::vector<DecayingRegion>& regions) {
    std::filesystem::create_directories(dir);
    std::vector<ToneRegion> tones;
    for (const auto& region : regions) {
        const ToneRegion& t = region.tone;
        std::vector<std::string> argv = {"sox",
                                         "-n",
                                         "-r",
                                         std::to_string(kRate),
                                         "-c",
                                         std::to_string(t.frequencies.size()),
                                         (dir / t.file).string(),
                                         "synth",
                                         std::to_string(t.seconds)};
        for (double f : t.frequencies) {
            argv.push_back("sine");
            argv.push_back(std::to_string(f));
        }
        argv.insert(argv.end(), region.sox_effects.begin(), region.sox_effects.end());
        argv.push_back("vol");
        argv.push_back(std::to_string(t.amplitude));
        ASSERT_EQ(testing::run_program(argv), 0) << "sox failed for " << t.file;
        tones.push_back(t);
    }
    testing::write_file(dir / "manifest.json", testing::manifest_json(kRate, tones));
}

// Three layers over the keyboard: a long exponential-like fade, a tone cut short into digital
// silence (its last loud frame ends the kept part), and a silent one.
void make_piano(const std::filesystem::path& dir) {
    make_decaying_soundfont(dir,
                            {{{"fade.ogg", {220, 330}, 0.8, 3.0, 57, 0, 63, 0, 127}, {"fade", "q", "0", "3", "2.9"}},
                             {{"cut.ogg", {440}, 0.5, 1.0, 69, 64, 96, 0, 127}, {"pad", "0", "1.5"}},
                             {{"silent.ogg", {880}, 0.0, 0.5, 81, 97, 127, 0, 127}, {}}});
}

struct PlayedNote {
    double onset_seconds;
    double seconds;
    int pitch;
    int velocity;
};

// The sampler's voices over the notes, period by period, until the last voice has ended.
std::vector<float> render(const Soundfont& soundfont, const std::vector<PlayedNote>& notes) {
    std::vector<Voice> voices;
    std::vector<float> out, left(kPeriod), right(kPeriod);
    std::size_t next = 0;
    for (std::uint64_t start = 0; next < notes.size() || !voices.empty(); start += kPeriod) {
        for (; next < notes.size(); ++next) {
            const auto frame = static_cast<std::uint64_t>(notes[next].onset_seconds * kRate);
            if (frame >= start + kPeriod) break;
            const auto pick = pick_region(soundfont.regions, static_cast<std::uint8_t>(notes[next].pitch),
                                          static_cast<std::uint8_t>(notes[next].velocity));
            if (pick) start_voice(voices, *pick, soundfont.rate, kRate, notes[next].seconds * 1000.0, frame - start);
        }
        std::ranges::fill(left, 0.0f);
        std::ranges::fill(right, 0.0f);
        render_voices(voices, left, right);
        for (std::size_t i = 0; i < kPeriod; ++i) {
            out.push_back(left[i]);
            out.push_back(right[i]);
        }
    }
    return out;
}

// A load through the cache that counts how often it had to decode.
struct CachedLoad {
    std::filesystem::path dir;
    std::filesystem::path cache;
    int decodes = 0;

    Soundfont open() {
        SoundfontSource source(dir);
        source.cache = cache;
        source.before_decoding = [this] { ++decodes; };
        return open_soundfont(source);
    }
};

void expect_same_frames(const Soundfont& actual, const Soundfont& expected) {
    ASSERT_EQ(actual.regions.size(), expected.regions.size());
    for (std::size_t i = 0; i < expected.regions.size(); ++i) {
        EXPECT_TRUE(std::ranges::equal(actual.regions[i].sample->left, expected.regions[i].sample->left)) << i;
        EXPECT_TRUE(std::ranges::equal(actual.regions[i].sample->right, expected.regions[i].sample->right)) << i;
    }
}

// Velocity layers: `layers` layers of `notes` stereo tones each, the softest layer first in the
// manifest; `loudest` names the one region far louder than the rest.
std::vector<ToneRegion> layered_tones(int layers, int notes, double seconds, int loudest) {
    std::vector<ToneRegion> tones;
    for (int layer = 0; layer < layers; ++layer) {
        for (int note = 0; note < notes; ++note) {
            const int index = static_cast<int>(tones.size());
            const double f = 220.0 * std::pow(2.0, note / 12.0);
            const int lovel = layer * 128 / layers, hivel = (layer + 1) * 128 / layers - 1;
            tones.push_back(ToneRegion{fmt::format("l{}n{}.ogg", layer, note),
                                       {f, f * 1.5},
                                       index == loudest ? 0.9 : 0.1 + 0.05 * layer,
                                       seconds,
                                       60 + note,
                                       60 + note,
                                       60 + note,
                                       lovel,
                                       hivel});
        }
    }
    return tones;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

std::size_t total_frames(const Soundfont& soundfont) {
    std::size_t frames = 0;
    for (const auto& region : soundfont.regions) frames += region.sample->left.size();
    return frames;
}

TEST(PianoCache, RendersTheDecodedPianoWithinTheTailFloor) {
    TempDir dir;
    make_piano(dir / "piano");
    const Soundfont decoded = build_soundfont(dir / "piano", Tails::kept);
    CachedLoad load{dir / "piano", dir / "piano.pcm16"};
    load.open();
    const Soundfont mapped = load.open();
    ASSERT_EQ(load.decodes, 1) << "the second start decoded instead of mapping the cache";

    // The cache holds exactly what a decode in memory keeps, and that is less than the files hold.
    expect_same_frames(mapped, build_soundfont(dir / "piano"));
    for (std::size_t i = 0; i < mapped.regions.size(); ++i)
        EXPECT_EQ(mapped.regions[i].pitch, decoded.regions[i].pitch);
    EXPECT_LT(total_frames(mapped), total_frames(decoded) * 3 / 4);
    EXPECT_TRUE(mapped.regions[2].sample->left.empty());

    // Held notes play every region past its kept end; two voices sound together at most.
    const std::vector<PlayedNote> notes = {{0.0, 4.0, 57, 100}, {0.5, 4.0, 60, 40},  {4.6, 3.0, 69, 127},
                                           {4.7, 0.3, 72, 90},  {8.0, 1.0, 100, 64}, {9.5, 2.0, 66, 127},
                                           {9.5, 2.0, 74, 127}, {12.0, 0.2, 45, 1}};
    const std::vector<float> reference = render(decoded, notes);
    const std::vector<float> cached = render(mapped, notes);
    // The trimmed piano ends some voices sooner; past its end the reference is the tail alone.
    ASSERT_LE(cached.size(), reference.size());
    float residual = 0, loudest = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const float c = i < cached.size() ? cached[i] : 0.0f;
        residual = std::max(residual, std::abs(reference[i] - c));
        loudest = std::max(loudest, std::abs(reference[i]));
    }
    constexpr int kVoicesAtOnce = 2;
    EXPECT_GT(loudest, 0.3f);
    EXPECT_LE(residual, kVoicesAtOnce * kTailFloor / 32767.0f + 1e-6f);
}

TEST(PianoCache, AChangedOrMissingSampleSetIsNeverServedFromTheCache) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& piano)> change;
        bool loads;  // false: the load fails as it would without a cache
    };
    const std::vector<Case> cases = {
        {"a sample file rewritten",
         [](const auto& piano) {
             testing::write_tone_ogg(piano / "b.ogg", ToneRegion{"b.ogg", {660}, 0.5, 0.3}, kRate);
         },
         true},
        {"the manifest edited",
         [](const auto& piano) {
             testing::write_file(piano / "manifest.json", testing::manifest_json(kRate, {ToneRegion{"b.ogg", {660}},
                                                                                         ToneRegion{"a.ogg", {440}}}));
         },
         true},
        {"the cache file damaged",
         [](const auto& piano) { std::filesystem::resize_file(piano.parent_path() / "piano.pcm16", 100); }, true},
        {"a sample file removed", [](const auto& piano) { std::filesystem::remove(piano / "b.ogg"); }, false},
        {"the sample set removed", [](const auto& piano) { std::filesystem::remove_all(piano); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto piano = dir / "piano";
        testing::make_soundfont(piano, kRate,
                                {ToneRegion{"a.ogg", {440}, 0.5, 0.5}, ToneRegion{"b.ogg", {660}, 0.5, 1.0}});
        CachedLoad load{piano, dir / "piano.pcm16"};
        const Soundfont before = load.open();
        ASSERT_EQ(load.decodes, 1);
        c.change(piano);

        if (!c.loads) {
            auto cell = std::make_shared<SoundfontCell>();
            SoundfontSource source(piano);
            source.cache = load.cache;
            load_soundfont(source, cell);
            EXPECT_EQ(cell->get(), nullptr);
            continue;
        }
        const Soundfont after = load.open();
        EXPECT_EQ(load.decodes, 2);
        const Soundfont fresh = build_soundfont(piano);
        ASSERT_EQ(after.regions.size(), fresh.regions.size());
        for (std::size_t i = 0; i < fresh.regions.size(); ++i) {
            EXPECT_TRUE(std::ranges::equal(after.regions[i].sample->left, fresh.regions[i].sample->left)) << i;
        }
        // The rewritten cache serves the next start.
        load.open();
        EXPECT_EQ(load.decodes, 2);
    }
}

TEST(PianoCache, AnUnwritableCacheStillPublishesTheDecodedPiano) {
    TempDir dir;
    testing::make_soundfont(dir / "piano", kRate, {ToneRegion{"a.ogg", {440}, 0.5, 0.5}});
    CachedLoad load{dir / "piano", dir / "no_such_folder" / "piano.pcm16"};
    const Soundfont soundfont = load.open();
    ASSERT_EQ(soundfont.regions.size(), 1u);
    EXPECT_FALSE(soundfont.regions[0].sample->left.empty());
    load.open();
    EXPECT_EQ(load.decodes, 2);
}

TEST(PianoCache, HoldsTheDecodedSetEvenWhenTheLoudestSampleComesLast) {
    // The top layers are decoded first and scaled for their own peak; the one loud region sits in
    // the softest layer, so most of them have to be scaled again for it.
    TempDir dir;
    const auto tones = layered_tones(3, 4, 0.4, 0);
    testing::make_soundfont(dir / "piano", kRate, tones);
    CachedLoad load{dir / "piano", dir / "piano.pcm16"};
    load.open();
    const Soundfont mapped = load.open();
    EXPECT_EQ(load.decodes, 1);
    expect_same_frames(mapped, build_soundfont(dir / "piano"));
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"piano", "piano.pcm16"}));
}

TEST(PianoCache, ADecodeErrorLeavesThePreviousCacheAsItWas) {
    const auto tones = layered_tones(2, 3, 0.3, 0);
    for (const bool had_cache : {true, false}) {
        SCOPED_TRACE(had_cache ? "with a previous cache" : "without a cache");
        TempDir dir;
        const auto piano = dir / "piano";
        testing::make_soundfont(piano, kRate, tones);
        CachedLoad load{piano, dir / "piano.pcm16"};
        if (had_cache) load.open();
        const std::string before = file_bytes(load.cache);
        // Two damaged files: the one the workers meet first lies later in the manifest, yet the
        // error names the earlier one, as a decode in memory does.
        testing::write_file(piano / tones[1].file, "not an ogg file at all");
        testing::write_file(piano / tones[4].file, "not an ogg file either");

        std::string error;
        try {
            load.open();
        } catch (const std::exception& e) {
            error = error_text(e);
        }
        EXPECT_EQ(error, "decode " + tones[1].file + ": Invalid data found when processing input");
        EXPECT_EQ(file_bytes(load.cache), before);
        const std::vector<std::string> left_behind =
            had_cache ? std::vector<std::string>{"piano", "piano.pcm16"} : std::vector<std::string>{"piano"};
        EXPECT_EQ(folder_names(dir.path()), left_behind);
    }
}

TEST(PianoCache, DecodingIntoTheCacheHoldsOnlyAFewRegionsAtOnce) {
    if (!heap_bytes_counted) GTEST_SKIP() << "the sanitizer owns the allocator";
    constexpr int kRegions = 48;
    constexpr double kSeconds = 0.5;
    TempDir dir;
    testing::make_soundfont(dir / "piano", kRate, layered_tones(6, kRegions / 6, kSeconds, 0));
    // The decoded floats of one region, and of the whole set.
    const std::size_t region_bytes = static_cast<std::size_t>(kSeconds * kRate) * 2 * sizeof(float);
    const std::size_t set_bytes = kRegions * region_bytes;

    const std::size_t in_memory = peak_heap_bytes([&] { build_soundfont(dir / "piano"); });
    CachedLoad load{dir / "piano", dir / "piano.pcm16"};
    const std::size_t cached = peak_heap_bytes([&] { load.open(); });
    ASSERT_EQ(load.decodes, 1);
    ASSERT_TRUE(std::filesystem::exists(load.cache));
    // The counter sees the decoded lists: held together they exceed the whole set.
    EXPECT_GT(in_memory, set_bytes);
    // Two workers, each with one region's 16-bit frames and the slack of a growing list.
    EXPECT_LT(cached, set_bytes / 4);
}

TEST(PianoCache, AudibleLengthKeepsOneQuietFrameAfterTheLastAudibleOne) {
    struct Case {
        std::vector<std::int16_t> left, right;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {{}, {}, 0},
        {{0, 1, -2, 2}, {0, 0, 1, -1}, 0},
        {{500, 3, 2, 1, 0}, {0, 0, 0, 0, 0}, 3},
        {{0, 0, 0, 0}, {9, 0, -3, 0}, 4},
        {{7, 0}, {0, 0}, 2},
        {{0, -kTailFloor - 1}, {0, 0}, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(audible_length(c.left, c.right), c.kept);
}

}  // namespace
}  // namespace vorneth

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t live = live_heap_bytes += malloc_usable_size(block);
    for (std::size_t max = max_heap_bytes.load(); live > max && !max_heap_bytes.compare_exchange_weak(max, live);) {
    }
    return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept {
    if (block == nullptr) return;
    live_heap_bytes -= malloc_usable_size(block);
    std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete(block); }
#endif
