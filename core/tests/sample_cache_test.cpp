#include "core/player/sample_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/tests/support/temp_dir.h"
#include "core/player/sampler.h"
#include "core/player/soundfont.h"
#include "core/tests/support/soundfont.h"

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
    const Soundfont first = load.open();
    const Soundfont mapped = load.open();
    ASSERT_EQ(load.decodes, 1) << "the second start decoded instead of mapping the cache";

    // The cache holds exactly what the decode kept, and the decode kept less than the files hold.
    ASSERT_EQ(mapped.regions.size(), decoded.regions.size());
    for (std::size_t i = 0; i < mapped.regions.size(); ++i) {
        EXPECT_TRUE(std::ranges::equal(mapped.regions[i].sample->left, first.regions[i].sample->left)) << i;
        EXPECT_TRUE(std::ranges::equal(mapped.regions[i].sample->right, first.regions[i].sample->right)) << i;
        EXPECT_EQ(mapped.regions[i].pitch, decoded.regions[i].pitch);
    }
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
