/*
 * Checks soundfont loading from manifest text up to published regions, using small tone sets
 * written to temporary folders. Sets are loaded either directly through build_soundfont, which
 * reports a failure by throwing, or through load_soundfont or its thread, where a failure shows as
 * a cell that stays null. The remaining tests call the cell, peak_abs and parse_manifest on their
 * own, with no audio files. Loaded samples are 16-bit, so they are measured as integers for level
 * and turned into floats for frequency.
 */
#include "core/player/soundfont.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "base/error.h"
#include "core/tests/support/audio.h"
#include "core/tests/support/soundfont.h"

namespace vorneth {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::ToneRegion;

// Returns "loaded" when nothing is thrown, so a set that loads by mistake shows up as a mismatch
// with the expected message.
std::string build_error(const std::filesystem::path& dir) {
    try {
        build_soundfont(dir);
    } catch (const std::exception& e) {
        return error_text(e);
    }
    return "loaded";
}

// Samples are widened to int before the absolute value, so -32768 counts as 32768. An empty span
// gives 0, the same as silence, so a zero peak alone does not prove that there are samples.
int peak_i16(std::span<const std::int16_t> samples) {
    int peak = 0;
    for (auto x : samples) peak = std::max(peak, std::abs(static_cast<int>(x)));
    return peak;
}

// Dividing by 32767 maps the largest positive sample to exactly 1.0.
std::vector<float> as_float(std::span<const std::int16_t> samples) {
    std::vector<float> out;
    for (auto x : samples) out.push_back(static_cast<float>(x) / 32767.0f);
    return out;
}

TEST(SoundfontLoad, PublishesScaledRegionsFromTheSoundfontThread) {
    TempDir dir;
    testing::make_soundfont(dir.path(), 48000,
                            {ToneRegion{"low.ogg", {220}, 0.25, 0.5, 57, 0, 63, 0, 63},
                             ToneRegion{"loud.ogg", {440, 440}, 0.5, 0.5, 69, 64, 127, 64, 127},
                             ToneRegion{"three.wav", {440, 880, 1320}, 0.5, 0.5, 81, 64, 127, 0, 63}});
    auto cell = std::make_shared<SoundfontCell>();
    // Joining first guarantees that the load is over when the cell is read below.
    start_soundfont_thread(dir.path(), cell).join();

    const Soundfont* soundfont = cell->get();
    ASSERT_NE(soundfont, nullptr);
    EXPECT_EQ(soundfont->rate, 48000u);
    ASSERT_EQ(soundfont->regions.size(), 3u);
    const auto& low = soundfont->regions[0];
    const auto& loud = soundfont->regions[1];
    const auto& three = soundfont->regions[2];
    EXPECT_EQ((std::vector<int>{low.pitch, low.lokey, low.hikey, low.lovel, low.hivel}),
              (std::vector<int>{57, 0, 63, 0, 63}));
    EXPECT_EQ(loud.pitch, 69);
    EXPECT_EQ(three.lovel, 0);

    // One gain for the whole set: the loudest sample reaches 0.9 of full scale (29490), the
    // quieter region keeps its ratio to it.
    const int loudest = std::max({peak_i16(loud.sample->left), peak_i16(loud.sample->right),
                                  peak_i16(three.sample->left), peak_i16(three.sample->right)});
    // Both 0.5 amplitude regions go into the maximum, since decoding can leave either one slightly
    // louder and the louder one sets the gain.
    EXPECT_EQ(loudest, 29490);
    // The amplitudes 0.25 and 0.5 put the quiet region at half the loudest: 14745, give or take
    // about 1769 for what encoding does to the peak.
    EXPECT_NEAR(peak_i16(low.sample->left), 29490 / 2, 29490 * 0.06);

    // Mono copies its channel; a third channel is dropped (a WAVE file keeps its channel order;
    // decoding goes by content, whatever the name).
    EXPECT_TRUE(std::ranges::equal(low.sample->left, low.sample->right));
    EXPECT_NEAR(testing::dominant_frequency(as_float(three.sample->left), 48000, 4000), 440, 2);
    EXPECT_NEAR(testing::dominant_frequency(as_float(three.sample->right), 48000, 4000), 880, 2);
    EXPECT_EQ(three.sample->left.size(), three.sample->right.size());
}

TEST(SoundfontLoad, SilentSetKeepsUnitGain) {
    TempDir dir;
    testing::make_soundfont(dir.path(), 44100, {ToneRegion{"quiet.wav", {440}, 0.0, 0.2}});
    // The tails are kept because trimming would leave a silent region with no frames at all; the
    // zero peak below would then hold for an empty list.
    const Soundfont soundfont = build_soundfont(dir.path(), Tails::kept);
    ASSERT_EQ(soundfont.regions.size(), 1u);
    EXPECT_EQ(peak_i16(soundfont.regions[0].sample->left), 0);
    EXPECT_FALSE(soundfont.regions[0].sample->left.empty());
}

// Each region has its own pitch, 40 + i, and its own tone, 110 * (i + 1) Hz, so both the manifest
// fields and the audio must land in the right slot. Neighbouring tones lie 110 Hz apart against a
// tolerance of 3 Hz, so a swapped pair cannot pass.
TEST(SoundfontLoad, RegionOrderIsTheManifestsWhateverTheWorkers) {
    TempDir dir;
    std::vector<ToneRegion> regions;
    for (int i = 0; i < 13; ++i) {
        regions.push_back(ToneRegion{fmt::format("r{}.ogg", i), {110.0 * (i + 1)}, 0.5, 0.2, 40 + i});
    }
    testing::make_soundfont(dir.path(), 22050, regions);
    const Soundfont soundfont = build_soundfont(dir.path());
    ASSERT_EQ(soundfont.regions.size(), 13u);
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(soundfont.regions[i].pitch, 40 + i);
        EXPECT_NEAR(testing::dominant_frequency(as_float(soundfont.regions[i].sample->left), 22050, 0, 4096),
                    110.0 * (i + 1), 3);
    }
}

TEST(SoundfontLoad, FailuresNameTheirFileAndPublishNothing) {
    TempDir dir;
    testing::make_soundfont(dir / "good", 48000, {ToneRegion{"a.ogg", {440}}, ToneRegion{"b.ogg", {660}}});
    std::filesystem::create_directories(dir / "none");
    std::filesystem::create_directories(dir / "empty");
    testing::write_file(dir / "empty" / "manifest.json", R"({"rate": 48000, "samples": []})");
    // A plain copy takes the files directly inside the folder, which is enough for this flat set.
    // Each copy then gets a single fault, so the message expected for it can only come from that
    // fault.
    std::filesystem::copy(dir / "good", dir / "missing_sample");
    std::filesystem::remove(dir / "missing_sample" / "b.ogg");
    std::filesystem::copy(dir / "good", dir / "bad_sample");
    testing::write_file(dir / "bad_sample" / "a.ogg", "not an ogg file at all");

    // A manifest that cannot be read is named by its full path, while a sample is named as the
    // manifest lists it.
    EXPECT_EQ(build_error(dir / "none"),
              "read " + (dir / "none" / "manifest.json").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(build_error(dir / "empty"), "soundfont has no samples");
    EXPECT_EQ(build_error(dir / "missing_sample"), "read b.ogg: No such file or directory (os error 2)");
    EXPECT_EQ(build_error(dir / "bad_sample"), "decode a.ogg: Invalid data found when processing input");

    auto cell = std::make_shared<SoundfontCell>();
    // The same missing file that makes build_soundfont throw must not throw out of this call; the
    // only sign of it here is the empty cell.
    load_soundfont(dir / "missing_sample", cell);
    EXPECT_EQ(cell->get(), nullptr);
}

// Reads the process's address space, the quantity RLIMIT_AS limits, from its status file. The
// number starts after the seven characters of "VmSize:"; stoull skips the blanks before it and
// stops at the unit, so "VmSize: 20480 kB" gives 20480 * 1024 = 20971520 bytes. Without such a
// line the result is 0.
std::size_t virtual_memory_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

TEST(SoundfontLoadDeathTest, AWorkerThatCannotStartFailsTheLoadOnly) {
    // In this style the child process runs the test binary afresh up to the death statement
    // instead of carrying on from a fork, and the memory limit set there does not touch the
    // parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    testing::make_soundfont(dir.path(), 48000,
                            {ToneRegion{"a.ogg", {220}, 0.25, 0.5, 57, 0, 63, 0, 127},
                             ToneRegion{"b.ogg", {440}, 0.25, 0.5, 69, 64, 127, 0, 127}});
    auto cell = std::make_shared<SoundfontCell>();
    auto load_without_room = [&] {
        // Room for the first worker's stack (8 MiB) but not for the second's.
        const rlimit limit{virtual_memory_bytes() + (12 << 20), RLIM_INFINITY};
        // The limit goes in only after the sample files and the cell exist, so it presses on the
        // load and not on the setup.
        setrlimit(RLIMIT_AS, &limit);
        load_soundfont(dir.path(), cell);
        // The exit code carries the verdict to the parent: 0 when nothing was published, 1 when
        // something was. An exception escaping from a thread would end the child by a signal
        // instead and fail the expectation. _Exit also skips destructors and exit handlers, which
        // would otherwise run under the tight limit.
        std::_Exit(cell->get() == nullptr ? 0 : 1);
    };
    EXPECT_EXIT(load_without_room(), ::testing::ExitedWithCode(0), "");
}

TEST(SoundfontCell, FilledOnce) {
    SoundfontCell cell;
    EXPECT_EQ(cell.get(), nullptr);
    auto first = std::make_unique<Soundfont>();
    first->rate = 1;
    EXPECT_TRUE(cell.publish(std::move(first)));
    auto second = std::make_unique<Soundfont>();
    second->rate = 2;
    // The refused soundfont must leave the first in place; the rates 1 and 2 tell them apart.
    EXPECT_FALSE(cell.publish(std::move(second)));
    EXPECT_EQ(cell.get()->rate, 1u);
}

// Comparisons with NaN are false, so a careless maximum could keep a NaN or lose the peak found
// before it. The third argument is the peak to start from, and it comes back unchanged when both
// lists are empty.
TEST(SoundfontPeak, NanNeverWins) {
    const std::vector<float> left = {0.2f, NAN, -0.7f}, right = {0.5f};
    EXPECT_EQ(peak_abs(left, right, 0.0f), 0.7f);
    EXPECT_EQ(peak_abs({}, {}, 0.3f), 0.3f);
}

TEST(SoundfontPeak, FindsTheLoudestSampleAnywhereInALongList) {
    // Lists are scanned in runs of several samples: the loudest may sit in any run, at any place in
    // it, or in the remainder after the last full run, with NaNs beside it.
    for (const std::size_t size : {1u, 15u, 16u, 17u, 40u, 100u}) {
        for (std::size_t at = 0; at < size; ++at) {
            std::vector<float> left(size, 0.25f), right(size / 2, -0.5f);
            // The loudest value is negative, so its magnitude must be what counts. The values
            // 0.25, 0.5 and 0.875 are exact in binary, which allows the comparisons to be exact.
            left[at] = -0.875f;
            // The NaN sits right after the loudest sample and wraps to index 0 when that one is
            // last. With a single sample it would overwrite the loudest itself, hence the size
            // check.
            if (size > 1) left[(at + 1) % size] = NAN;
            EXPECT_EQ(peak_abs(left, right, 0.0f), 0.875f) << size << " " << at;
            // Swapping the lists puts the loudest sample in the second one, which is scanned after
            // a list of another length; for size 1 that first list is empty.
            EXPECT_EQ(peak_abs(right, left, 0.0f), 0.875f) << size << " " << at;
            // A starting peak above every sample must survive the scan.
            EXPECT_EQ(peak_abs(left, right, 2.0f), 2.0f);
        }
    }
}

struct ManifestCase {
    // Becomes the last part of the test's name, so it has to be unique among the cases and valid
    // in an identifier.
    const char* name;
    const char* text;
    const char* error;  // empty: parses
};

class ManifestParse : public ::testing::TestWithParam<ManifestCase> {};

// The error stays empty when parsing succeeds, so a case that expects a message fails if its text
// is accepted. Messages are matched by substring, which leaves room for surrounding text such as a
// position.
TEST_P(ManifestParse, ReaderMessages) {
    const ManifestCase& c = GetParam();
    std::string error;
    try {
        const Manifest manifest = parse_manifest(c.text);
        EXPECT_EQ(manifest.rate, 48000u);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (std::string(c.error).empty()) {
        EXPECT_EQ(error, "");
    } else {
        EXPECT_THAT(error, HasSubstr(c.error));
    }
}

// Wraps the fields of one sample into a whole manifest by joining adjacent string literals, so the
// body must itself be a literal.
#define REGION(body) R"({"rate": 48000, "samples": [{)" body R"(}]})"
// The cases that differ from "valid" in one detail show which rule rejects them: 60.0 is refused
// although it is whole, and 4294967296 is one more than a u32 can hold. Unknown keys are accepted
// both beside the rate and inside a sample.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestParse,
    ::testing::Values(
        ManifestCase{"valid",
                     REGION(R"("file": "a.ogg", "pitch": 60, "lokey": 0, "hikey": 127, "lovel": 0, "hivel": 127)"), ""},
        ManifestCase{
            "extra_key",
            R"({"rate": 48000, "comment": "made here", "samples": [{"file": "a.ogg", "pitch": 60, "lokey": 0, "hikey": 127, "lovel": 0, "hivel": 127, "note": 1}]})",
            ""},
        ManifestCase{"missing_key", REGION(R"("file": "a.ogg", "pitch": 60, "lokey": 0, "lovel": 0, "hivel": 127)"),
                     "missing field `hikey`"},
        ManifestCase{"fraction",
                     REGION(R"("file": "a.ogg", "pitch": 60, "lokey": 1.5, "hikey": 127, "lovel": 0, "hivel": 127)"),
                     "invalid type: floating point `1.5`, expected u8"},
        ManifestCase{"whole_float",
                     REGION(R"("file": "a.ogg", "pitch": 60.0, "lokey": 0, "hikey": 127, "lovel": 0, "hivel": 127)"),
                     "expected u8"},
        ManifestCase{"out_of_range",
                     REGION(R"("file": "a.ogg", "pitch": 300, "lokey": 0, "hikey": 127, "lovel": 0, "hivel": 127)"),
                     "invalid value: integer `300`, expected u8"},
        ManifestCase{"negative",
                     REGION(R"("file": "a.ogg", "pitch": 60, "lokey": -1, "hikey": 127, "lovel": 0, "hivel": 127)"),
                     "invalid value: integer `-1`, expected u8"},
        ManifestCase{
            "duplicate_key",
            REGION(R"("file": "a.ogg", "pitch": 60, "pitch": 61, "lokey": 0, "hikey": 127, "lovel": 0, "hivel": 127)"),
            "duplicate field `pitch`"},
        ManifestCase{"trailing_text", R"({"rate": 48000, "samples": []} x)", "trailing characters"},
        ManifestCase{"rate_too_large", R"({"rate": 4294967296, "samples": []})", "expected u32"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef REGION

}  // namespace
}  // namespace vorneth
