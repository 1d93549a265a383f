/*
 * Transcribes synthetic recordings whose right answer is known in advance and compares the events,
 * progress reports and errors. Tones placed on exact analysis frames light single bands of a
 * generated core model, which scores them as intervals; heads from a matching weights file then
 * give velocity and sub-frame shifts. The same recording goes in whole, in pieces from a source
 * callback, and from two threads at once on one shared Transcriber. Two small tests check the
 * event order and the window count without a model.
 */
#include "transcribe/segment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/tests/support/temp_dir.h"
#include "transcribe/frontend.h"
#include "transcribe/tests/model_files.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using vorneth::testing::make_model;
using vorneth::testing::TempDir;

// The planted core model marks, per track, the runs of frames in which its band is active and
// scores exactly each run's interval. Band b reads FFT bin 4 * j_b through a 1024-sample
// rectangle, so a tone of j_b cycles per 1024 samples lights that band and no other. Tracks:
// sustain pedal (band 0), pitch 60 (band 1), pitch 79 (band 2); band 3 makes the failing models
// fail.
constexpr int kCycles[] = {10, 60, 120, 220};
// Track index on the left, band on the right. Tracks 41 and 60 are pitches 60 and 79, an offset of
// 19; track 0, the pedal, comes out as pitch -64.
constexpr char kTracks[] = R"({"0": 0, "41": 1, "60": 2})";
// One entry per band, in the order 0, 1, 2. The first two numbers of "of" go through refine_shift
// for onset and offset: band 1 has 2 and -2, so its onset moves 0.158 frames later and its offset
// 0.158 frames earlier. The last two are positive for band 2 alone, whose first note ends on a cut
// frame and is still expected to be final.
constexpr char kHeads[] = R"([{"velocity": 20, "of": [0, 0, -1, -1]},
                              {"velocity": 90, "of": [2, -2, -1, -1]},
                              {"velocity": 64, "of": [0, 0, 1, 1]}])";
// Each entry is four times the one in kCycles, 4 * 60 = 240 for band 1, so the two have to change
// together.
constexpr char kBins[] = "[40, 240, 480, 880]";
// refine_shift(2) = -refine_shift(-2): the mean of e^(2t) on [-0.5, 0.5], divided by 0.99.
constexpr double kShift2 = 0.15809862904006566;
constexpr std::size_t kSamples = 31 * 44100;

// Frames of every window sit on one grid of the recording: "global frame" G sees samples
// G*1024 - 32 to G*1024 + 991 through the rectangle, and starts at this time.
double frame_time(double global_frame) { return (global_frame + 345.0) * 1024.0 / 44100.0 - 8.0; }

// Fills exactly the samples that frames first_frame to last_frame see. The frame before ends at
// first_frame * 1024 - 33 and the one after begins at last_frame * 1024 + 992, so neither catches
// a sample. The phase runs on the absolute index, and 1024 samples hold whole cycles.
void add_tone(std::vector<float>& samples, int band, long first_frame, long last_frame) {
    for (long i = first_frame * 1024 - 32; i < last_frame * 1024 + 992; ++i) {
        if (i < 0 || i >= static_cast<long>(samples.size())) continue;
        samples[static_cast<std::size_t>(i)] +=
            0.3f *
            static_cast<float>(std::sin(2.0 * std::numbers::pi * kCycles[band] * static_cast<double>(i) / 1024.0));
    }
}

std::vector<std::vector<float>> planted_recording(bool with_failure) {
    std::vector<float> samples(kSamples, 0.0f);
    add_tone(samples, 0, 200, 900);                    // pedal across three windows
    add_tone(samples, 1, 100, 150);                    // pitch 60, inside the first window's decoded half
    add_tone(samples, 1, 300, 400);                    // pitch 60, cut by the first window's end
    add_tone(samples, 2, 330, 344);                    // pitch 79, ending on a cut frame: final by its head
    add_tone(samples, 2, 1000, 1000);                  // pitch 79, one frame
    if (with_failure) add_tone(samples, 3, 800, 810);  // seen by the third and fourth windows
    return {samples};
}

NoteEvent event(std::int32_t pitch, double onset, double offset, std::uint8_t velocity) {
    return NoteEvent{onset, offset, pitch, velocity, true, true};
}

// A shift of 0.158 frames is about 3.7 ms. The one-frame note would start and end at the same
// time, so its offset is expected 1e-8 s after its onset.
CandidateMap expected_events() {
    return {
        {-64, {event(-64, frame_time(200), frame_time(900), 20)}},
        {60,
         {event(60, frame_time(100 + kShift2), frame_time(150 - kShift2), 90),
          event(60, frame_time(300 + kShift2), frame_time(400 - kShift2), 90)}},
        {79,
         {event(79, frame_time(330), frame_time(344), 64), event(79, frame_time(1000), frame_time(1000) + 1e-8, 64)}},
    };
}

// Equal sizes and the presence of each wanted pitch together rule out extra pitches. The ASSERT
// checks return before a missing pitch or event would be read.
void expect_events(const CandidateMap& got, const CandidateMap& want) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [pitch, events] : want) {
        ASSERT_TRUE(got.contains(pitch)) << pitch;
        const auto& list = got.at(pitch);
        ASSERT_EQ(list.size(), events.size()) << "pitch " << pitch;
        for (std::size_t i = 0; i < events.size(); ++i) {
            SCOPED_TRACE("pitch " + std::to_string(pitch) + " event " + std::to_string(i));
            // The tolerance is below the 1e-8 s length of the one-frame note, so a length of zero
            // would fail.
            EXPECT_NEAR(list[i].onset, events[i].onset, 2e-9);
            EXPECT_NEAR(list[i].offset, events[i].offset, 2e-9);
            EXPECT_EQ(list[i].pitch, pitch);
            EXPECT_EQ(list[i].velocity, events[i].velocity);
            EXPECT_TRUE(list[i].has_onset);
            EXPECT_EQ(list[i].is_final, events[i].is_final);
        }
    }
}

// Keeps one model folder per variant and one Transcriber for the working variant, loaded once and
// shared by the tests.
class OfflineTranscription : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models = new TempDir;
        for (const std::string variant : {"planted", "fail-run", "fail-short"}) {
            const fs::path folder = models->path() / variant;
            fs::create_directories(folder);
            std::vector<std::string> core = {"edge-core", (folder / "transkun_core.onnx").string(), "--tracks",
                                             kTracks};
            if (variant != "planted") {
                // Both variants fail when band 3 sounds: one inside the run, the other by
                // returning an output that is too short.
                core.insert(core.end(), {"--fail-band", "3", "--fail-mode", variant == "fail-run" ? "run" : "short"});
            }
            make_model(core);
            make_model({"planted-aux", (folder / "transkun_aux.safetensors").string(), "--heads", kHeads, "--windows",
                        "rect1024", "--bins", kBins});
        }
        planted = load_transcriber(models->path() / "planted");
    }
    static void TearDownTestSuite() {
        // Without this the static pointer would hold the Transcriber until the process exits,
        // longer than its model folder object lives.
        planted.reset();
        delete models;
    }

    static TempDir* models;
    static std::shared_ptr<Transcriber> planted;
};

TempDir* OfflineTranscription::models = nullptr;
std::shared_ptr<Transcriber> OfflineTranscription::planted;

TEST_F(OfflineTranscription, PlantedScoresGiveTheExpectedEvents) {
    const auto channels = planted_recording(false);
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    CandidateMap got;
    transcribe_offline(
        *planted, channels, [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); }, got);
    expect_events(got, expected_events());
    // ceil((31 * 44100 + 705600) / 353280) windows, reported one by one.
    ASSERT_EQ(segment_count(kSamples), 6u);
    const std::vector<std::pair<std::size_t, std::size_t>> windows = {{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}};
    EXPECT_EQ(progress, windows);
}

// A decoder hands the recording over in pieces while the model runs; the length a container
// declares may be wrong or missing, and the last progress report holds the real count.
TEST_F(OfflineTranscription, ARecordingStreamedInPiecesGivesTheSameEvents) {
    const auto channels = planted_recording(false);
    std::size_t declared = 0;
    // Reads declared through a reference when called, so each case sets it first; 0 leaves the
    // length undeclared.
    auto in_pieces = [&](FeatureStream& stream) {
        if (declared > 0) stream.declare_length(declared);
        // Pieces of 4801 samples do not line up with the 1024-sample frames; the last piece holds
        // the remaining 3616.
        for (std::size_t at = 0; at < kSamples; at += 4801) {
            const float* piece[] = {channels[0].data() + at};
            stream.push(piece, std::min<std::size_t>(4801, kSamples - at));
        }
    };
    struct Case {
        const char* name;
        std::size_t declared;
        std::vector<std::pair<std::size_t, std::size_t>> progress;
    };
    // A declared 60 s gives (2646000 + 705600) / 353280, rounded up to 10, as the total until an
    // extra report of {6, 6} corrects it. With no declared length the total follows the windows
    // done.
    const std::vector<Case> cases = {
        {"declared exactly", kSamples, {{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}},
        {"declared too long", 60 * 44100, {{1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {6, 6}}},
        {"not declared", 0, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
    };
    for (const Case& c : cases) {
        declared = c.declared;
        std::vector<std::pair<std::size_t, std::size_t>> progress;
        CandidateMap got;
        const std::size_t samples = transcribe_recording(
            *planted, in_pieces, [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); }, got);
        EXPECT_EQ(samples, kSamples) << c.name;
        EXPECT_EQ(progress, c.progress) << c.name;
        expect_events(got, expected_events());
    }
}

// A decoding error half-way comes out of the call as it was thrown.
TEST_F(OfflineTranscription, ASourcesFailureEndsTheCallUnchanged) {
    const std::vector<float> silence(20 * 44100, 0.0f);
    auto failing = [&](FeatureStream& stream) {
        const float* piece[] = {silence.data()};
        stream.push(piece, silence.size());
        // Thrown after 20 s of samples were handed over, so the call has to pass on an exception
        // in the middle of its work.
        throw Error("decode: invalid data found when processing input");
    };
    CandidateMap got;
    try {
        transcribe_recording(*planted, failing, nullptr, got);
        ADD_FAILURE() << "finished";
    } catch (const TranscribeError& e) {
        ADD_FAILURE() << "turned into " << e.what();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "decode: invalid data found when processing input");
    }
}

TEST_F(OfflineTranscription, TwoTranscriptionsAtOnceMatchOneAlone) {
    const auto channels = planted_recording(false);
    CandidateMap alone;
    transcribe_offline(*planted, channels, nullptr, alone);
    CandidateMap first;
    CandidateMap second;
    std::thread other([&] { transcribe_offline(*planted, channels, nullptr, second); });
    transcribe_offline(*planted, channels, nullptr, first);
    other.join();
    // Exact equality, stricter than the 2e-9 s that expect_events allows: sharing the Transcriber
    // between threads may not change any value.
    EXPECT_EQ(first, alone);
    EXPECT_EQ(second, alone);
    expect_events(alone, expected_events());
}

TEST_F(OfflineTranscription, AnErrorInTheMiddleEndsTheCallWithItsText) {
    struct Case {
        std::string variant;
        std::string text_start;
    };
    const std::vector<Case> cases = {
        {"fail-run", "run: "},
        {"fail-short", "output S has 42973289 values, needs 42973290"},
    };
    const auto channels = planted_recording(true);
    for (const Case& c : cases) {
        const auto transcriber = load_transcriber(models->path() / c.variant);
        std::vector<std::size_t> done;
        CandidateMap got;
        try {
            transcribe_offline(
                *transcriber, channels, [&](std::size_t k, std::size_t) { done.push_back(k); }, got);
            ADD_FAILURE() << c.variant << " finished";
        } catch (const TranscribeError& e) {
            EXPECT_EQ(e.kind(), TranscribeError::Kind::prediction) << c.variant;
            // The short output lacks a single value and its text is known in full. What follows
            // "run: " is left open.
            EXPECT_TRUE(e.text().starts_with(c.text_start)) << c.variant << ": " << e.text();
        }
        // The third window is the first that sees the failing band.
        EXPECT_EQ(done, (std::vector<std::size_t>{1, 2})) << c.variant;
        // A failed run does not poison the session: the next window-free call still works.
        CandidateMap after;
        // Silence does not light band 3, so the model that just failed has nothing to fail on.
        // Even 4410 samples make three windows: (4410 + 705600) / 353280 = 2.01, rounded up.
        transcribe_offline(*transcriber, std::vector<std::vector<float>>{std::vector<float>(4410, 0.0f)}, nullptr,
                           after);
        EXPECT_TRUE(after.empty());
    }
}

TEST_F(OfflineTranscription, BadInputIsRefusedBeforeAnyWork) {
    const std::vector<std::vector<float>> uneven = {std::vector<float>(100), std::vector<float>(99)};
    const std::vector<std::vector<float>> none;
    // The pairs hold pointers, so the vectors are not copied. An empty channel list is an error,
    // not a recording without events.
    for (const auto& [channels, text] :
         {std::pair{&uneven, "channel lengths differ"}, std::pair{&none, "no channels"}}) {
        CandidateMap got;
        bool called = false;
        try {
            transcribe_offline(
                *planted, *channels, [&](std::size_t, std::size_t) { called = true; }, got);
            ADD_FAILURE() << text;
        } catch (const TranscribeError& e) {
            EXPECT_EQ(e.kind(), TranscribeError::Kind::invalid_input);
            EXPECT_EQ(std::string(e.what()), std::string("bad input: ") + text);
        }
        EXPECT_FALSE(called);
    }
}

// Plain < would treat -0.0 and 0.0 as equal and leave NaN unordered, which breaks what a sort
// requires. Here -0.0 comes before 0.0 and NaN after infinity. Offset outweighs pitch: offset 1
// with pitch 70 comes before offset 2 with pitch -64.
TEST(EventOrder, OnsetThenOffsetInTotalOrderThenPitch) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto at = [](double onset, double offset, std::int32_t pitch) {
        return NoteEvent{onset, offset, pitch, 0, true, true};
    };
    // Each event sorts before the next.
    const std::vector<NoteEvent> ordered = {
        at(-0.0, 1.0, 60), at(0.0, 1.0, 60), at(1.0, 1.0, 70), at(1.0, 2.0, -64), at(1.0, 2.0, 21),
        at(1.0, inf, 21),  at(1.0, nan, 21), at(inf, 0.0, 21), at(nan, 0.0, 21),
    };
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        EXPECT_TRUE(event_before(ordered[i], ordered[i + 1])) << i;
        EXPECT_FALSE(event_before(ordered[i + 1], ordered[i])) << i;
    }
    // Event 6 has a NaN offset; even it must not sort before itself.
    EXPECT_FALSE(event_before(ordered[6], ordered[6]));
}

// The count is (samples + 705600) / 353280, rounded up. No samples give 1.997 and so 2 windows;
// 960 samples give exactly 2, and 961 tip over to 3.
TEST(SegmentCount, CoversTheRecordingAndAWindowBeyond) {
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 2}, {960, 2}, {961, 3}, {44100, 3}, {60 * 44100, 10}};
    for (const auto& [samples, windows] : cases) EXPECT_EQ(segment_count(samples), windows) << samples;
}

}  // namespace
}  // namespace vorneth
