/*
 * Feeds blocks of samples to the streaming transcriber and checks the note events that come back
 * and what the state keeps between calls. A block joins the samples still pending, each full chunk
 * of 512 runs through the model with the tensors left by the chunk before, and the new key classes
 * are compared with the old ones to give onsets and releases. The fixture tests use small
 * generated models that can be steered or made to fail; two others build the model from trained
 * weights and feed it synthesized notes and noise.
 */
#include "transcribe/listen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/tests/support/temp_dir.h"
#include "transcribe/tests/model_files.h"
#include "transcribe/transcribe_error.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using vorneth::testing::TempDir;

// The test model reads each key's class from the chunk's first 88 samples and "signal_active"
// from sample 88.
std::vector<float> chunk(const std::map<int, float>& classes, bool active = true) {
    std::vector<float> samples(kStreamChunk, 0.0f);
    // Keys 21 to 108 land on samples 0 to 87, so key 60 sets sample 39. A key left out of the map
    // stays at class 0.
    for (const auto& [key, value] : classes) samples[static_cast<std::size_t>(key - 21)] = value;
    samples[88] = active ? 1.0f : 0.0f;
    return samples;
}

StreamEvent onset(int pitch) { return {StreamEvent::onset, static_cast<std::uint8_t>(pitch)}; }
StreamEvent release(int pitch) { return {StreamEvent::release, static_cast<std::uint8_t>(pitch)}; }

// Builds the models once for the whole suite, since each costs a run of the Python generator.
// Tests share the files but open their own StreamingState.
class StreamingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models = new TempDir;
        vorneth::testing::make_model({"standins", (models->path() / "standin").string()});
        // The first variant works; the other two lack the lstm_c output and return 87 keys, which
        // the failure test needs.
        for (const std::string variant : {"ok", "missing-lstm_c", "short-keys"}) {
            fs::create_directories(models->path() / variant);
            vorneth::testing::make_model(
                {"streaming", (models->path() / variant / "online_amt_streaming.onnx").string(), "--variant", variant});
        }
    }
    static void TearDownTestSuite() { delete models; }

    static StreamingState open(const std::string& variant) { return open_streaming(models->path() / variant); }

    // Reads the eighth state tensor, a counter that grows by one per chunk. Before the first chunk
    // states is empty and value() throws.
    static std::int64_t silence_count(const StreamingState& state) {
        return state.states.value().at(7).read<std::int64_t>()[0];
    }

    static TempDir* models;
};

TempDir* StreamingTest::models = nullptr;

TEST_F(StreamingTest, ChunksAcrossUnevenBlocksAndCarriesTheState) {
    StreamingState state = open("ok");
    EXPECT_EQ(state.pending.capacity(), 1024u);
    const std::vector<float> block(300, 0.0f);
    EXPECT_TRUE(streaming_step(state, block).empty());
    EXPECT_EQ(state.pending.size(), 300u);
    EXPECT_FALSE(state.states.has_value());

    EXPECT_TRUE(streaming_step(state, block).empty());
    // 300 + 300 = 600 samples: one chunk of 512 runs and 88 wait.
    EXPECT_EQ(state.pending.size(), 88u);
    ASSERT_TRUE(state.states.has_value());
    EXPECT_EQ(silence_count(state), 100);  // the first chunk ran with reset and zero state

    EXPECT_TRUE(streaming_step(state, std::vector<float>(1100, 0.0f)).empty());
    // 88 + 1100 = 1188 samples hold two chunks and leave 164.
    EXPECT_EQ(state.pending.size(), 164u);
    EXPECT_EQ(silence_count(state), 102);  // two more chunks, each on the state of the one before
    EXPECT_TRUE(streaming_step(state, {}).empty());
    EXPECT_EQ(state.pending.size(), 164u);
}

TEST_F(StreamingTest, ChunkBoundariesDoNotDependOnBlockSizes) {
    // Key 60 goes 0 -> 3 -> 1 -> 4 over four chunks; the blocks cut across the chunks unevenly.
    std::vector<float> audio;
    for (float value : {0.0f, 3.0f, 1.0f, 4.0f}) {
        const auto samples = chunk({{60, value}});
        audio.insert(audio.end(), samples.begin(), samples.end());
    }
    StreamingState state = open("ok");
    std::vector<StreamEvent> events;
    std::size_t at = 0;
    // These calls complete 0, 1, 0, 1, 0 and 2 chunks: 1 + 700 = 701 leaves 189, 189 + 511 = 700
    // leaves 188, and 188 + 300 + 536 = 1024 comes out even.
    for (std::size_t size : {1u, 700u, 0u, 511u, 300u, 536u}) {
        const auto got = streaming_step(state, std::span<const float>(audio).subspan(at, size));
        events.insert(events.end(), got.begin(), got.end());
        at += size;
    }
    ASSERT_EQ(at, audio.size());
    // The release and the second onset both come from the last call, which runs two chunks and
    // returns their events in order.
    EXPECT_EQ(events, (std::vector<StreamEvent>{onset(60), release(60), onset(60)}));
    EXPECT_TRUE(state.pending.empty());
}

TEST_F(StreamingTest, OnsetAndReleaseRules) {
    struct Step {
        std::map<int, float> classes;
        bool active;
        std::vector<StreamEvent> expected;
    };
    // All rows run on one state, so each is judged against the classes the row before it left.
    // Going from silence to 3 or 4, or from 3 to 4, strikes; 0 and 1 are silent. Within a chunk
    // the events come in rising key order.
    const std::vector<Step> steps = {
        {{{21, 3}}, true, {onset(21)}},
        {{{21, 3}}, true, {}},
        {{{21, 4}}, true, {onset(21)}},  // 3 -> 4 strikes again
        {{{21, 3}, {22, 2}}, true, {}},  // 4 -> 3 nothing; 2 sounds without an onset
        {{{21, 2}, {22, 2}}, true, {}},
        {{{21, 1}, {22, 0}, {108, 9}}, true, {release(21), release(22), onset(108)}},  // 9 counts as 4
        {{{50, -3}, {108, 4}}, true, {}},                                              // below 1 is 0
        {{{50, 3}, {60, 4}, {108, 4}}, false, {release(108)}},                         // inactive: every key is 0
        {{{50, 2}, {60, 3}}, true, {onset(60)}},
        {{{60, 4.9f}}, true, {release(50), onset(60)}},  // 4.9 truncates to 4
    };
    StreamingState state = open("ok");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(streaming_step(state, chunk(steps[i].classes, steps[i].active)), steps[i].expected) << "chunk " << i;
    }
    EXPECT_EQ(state.key_classes[60 - 21], 4);
    EXPECT_EQ(state.key_classes[50 - 21], 0);
}

TEST_F(StreamingTest, AFailedChunkIsLostAndTheModelStartsOver) {
    struct Case {
        std::string variant;
        std::string text;
    };
    for (const Case& c :
         {Case{"missing-lstm_c", "output lstm_c_out missing"}, Case{"short-keys", "previous_output has 87 keys"}}) {
        StreamingState state = open(c.variant);
        // A sounding key planted beforehand; it has to stay at 3 through both failures.
        state.key_classes[5] = 3;
        // The second call passes an empty block and still fails, because the first left more than
        // a chunk waiting: 1100 - 512 = 588, then 588 - 512 = 76.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                streaming_step(state, std::vector<float>(attempt == 0 ? 1100 : 0, 0.0f));
                ADD_FAILURE() << c.variant << " ran";
            } catch (const TranscribeError& e) {
                EXPECT_EQ(e.kind(), TranscribeError::Kind::prediction);
                EXPECT_EQ(e.text(), c.text);
                EXPECT_EQ(std::string(e.what()), "prediction failed: " + c.text);
            }
            EXPECT_FALSE(state.states.has_value()) << c.variant;
            EXPECT_EQ(state.key_classes[5], 3) << c.variant;
        }
        // 1100 samples: each call lost one chunk; the rest waits.
        EXPECT_EQ(state.pending.size(), 76u) << c.variant;
    }
}

TEST_F(StreamingTest, TheStandInHearsAHeldTone) {
    StreamingState state = open("standin");
    std::vector<float> tone(4 * kStreamChunk);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] =
            0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
    }
    // Four chunks of a steady 440 Hz tone, key 69, give one onset and no repeats; the silent chunk
    // after them gives the release.
    EXPECT_EQ(streaming_step(state, tone), (std::vector<StreamEvent>{onset(69)}));
    EXPECT_EQ(streaming_step(state, std::vector<float>(kStreamChunk, 0.0f)), (std::vector<StreamEvent>{release(69)}));
}

// A struck string of our own: inharmonic partials, the higher ones dying sooner.
void strike(std::vector<float>& audio, double at_seconds, int pitch, float amplitude) {
    const double f0 = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
    const auto first = static_cast<std::size_t>(at_seconds * 16000.0);
    for (std::size_t i = first; i < audio.size(); ++i) {
        const double t = static_cast<double>(i - first) / 16000.0;
        double sample = 0.0;
        // The limit applies before the stretch. With ten partials at most the stretch stays within
        // sqrt(1.04), about 1.02, so the highest is near 7140 Hz, below the 8000 Hz that this
        // sample rate can carry.
        for (int k = 1; k <= 10 && k * f0 < 7000.0; ++k) {
            const double partial = k * f0 * std::sqrt(1.0 + 0.0004 * k * k);
            // Partial k fades at a rate of 1 + 0.6k per second, 1.6 for the first and 7 for the
            // tenth, and starts at 1/k of the strength.
            sample += std::sin(2.0 * std::numbers::pi * partial * t) * std::exp(-t * (1.0 + 0.6 * k)) / k;
        }
        // Adding to the buffer lets the notes of a chord and earlier tails overlap. The 2 ms ramp,
        // 32 samples, avoids a hard edge at the strike.
        audio[i] += amplitude * static_cast<float>(sample * std::min(1.0, t / 0.002));
    }
}

// The model built from the trained weights: every struck key gives one onset, soon after the
// strike; digital silence gives none and leaves every key silent. (How many other keys it also
// names is a matter of quality, measured by bench/stream_quality.py.)
TEST(TrainedStreamingModel, HearsStruckNotesOnTheirKeys) {
    TempDir models;
    const fs::path weights = vorneth::testing::source_dir() / "resources" / "models";
    vorneth::testing::make_model({"trained", models.path().string(), "--weights",
                                  (weights / "transcription.safetensors").string(), "--stream-weights",
                                  (weights / "streaming.safetensors").string()});
    StreamingState state = open_streaming(models.path());

    std::vector<float> audio(5 * 16000, 0.0f);
    const std::vector<std::pair<double, std::vector<int>>> strikes = {{0.5, {60}}, {2.0, {48, 64, 67}}};
    for (const auto& [at, pitches] : strikes) {
        for (int pitch : pitches) strike(audio, at, pitch, 0.15f);
    }
    // Cuts off the tails still ringing after 4 s, so the last second tests release on pure
    // silence.
    std::fill(audio.begin() + 4 * 16000, audio.end(), 0.0f);

    std::map<int, std::vector<double>> heard;  // key -> end of the chunk that gave each onset
    for (std::size_t at = 0; at < audio.size(); at += kStreamChunk) {
        for (const StreamEvent& e : streaming_step(state, std::span<const float>(audio).subspan(at, kStreamChunk))) {
            if (e.kind == StreamEvent::onset)
                heard[e.pitch].push_back(static_cast<double>(at + kStreamChunk) / 16000.0);
        }
    }
    // Has to come before the loop below, whose heard[pitch] adds an empty list for a key that was
    // not heard; front() needs an entry.
    for (const auto& [pitch, times] : heard) EXPECT_GE(times.front(), 0.5) << "key " << pitch << " in the silence";
    for (const auto& [at, pitches] : strikes) {
        for (int pitch : pitches) {
            const auto& times = heard[pitch];
            // A chunk is 32 ms, so five chunk ends fall in the 150 ms window, 0.512 to 0.640 s for
            // the first strike. Counting exactly one also rejects a repeated onset.
            const auto near = std::ranges::count_if(times, [at](double t) { return t >= at && t <= at + 0.15; });
            EXPECT_EQ(near, 1) << "key " << pitch << " struck at " << at;
        }
    }
    EXPECT_EQ(state.key_classes, (std::array<std::int64_t, kStreamKeys>{}));
}

// Room noise the way a microphone that has just been switched on hears it: a fan's rushing and
// mains hum, from the first chunk, and again after a stretch of digital silence. The trained model
// must name no key, above all not on the chunk where the sound begins.
TEST(TrainedStreamingModel, RoomNoiseAloneGivesNoOnsets) {
    TempDir models;
    const fs::path weights = vorneth::testing::source_dir() / "resources" / "models";
    vorneth::testing::make_model({"trained", models.path().string(), "--weights",
                                  (weights / "transcription.safetensors").string(), "--stream-weights",
                                  (weights / "streaming.safetensors").string()});
    std::mt19937 random(7);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    std::vector<float> audio(7 * 16000, 0.0f);
    float rushing = 0.0f;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // A one-pole low-pass: each step keeps 95% of the last value, which takes the highs out of
        // the white noise.
        rushing = 0.95f * rushing + 0.05f * white(random);
        const double t = static_cast<double>(i) / 16000.0;
        double hum = 0.0;
        for (int k = 1; k <= 4; ++k) hum += std::sin(2.0 * std::numbers::pi * 50.0 * k * t) / k;
        audio[i] = 0.08f * rushing + 0.01f * static_cast<float>(hum);
    }
    // The fourth second is silent, so the noise sets in twice: at the first sample and again at 4
    // s.
    std::fill(audio.begin() + 3 * 16000, audio.begin() + 4 * 16000, 0.0f);

    // Blocks of 1000 cut across the chunks of 512. Each size opens a fresh state, so the second
    // pass also starts cold.
    for (const std::size_t block : {kStreamChunk, std::size_t{1000}}) {
        StreamingState state = open_streaming(models.path());
        std::vector<int> onsets;
        for (std::size_t at = 0; at < audio.size(); at += block) {
            const auto take = std::min(block, audio.size() - at);
            for (const StreamEvent& e : streaming_step(state, std::span<const float>(audio).subspan(at, take))) {
                if (e.kind == StreamEvent::onset) onsets.push_back(e.pitch);
            }
        }
        EXPECT_EQ(onsets, std::vector<int>{}) << "blocks of " << block;
    }
}

TEST_F(StreamingTest, OpeningAMissingModelNamesThePath) {
    TempDir empty;
    const std::string path = (empty.path() / "online_amt_streaming.onnx").string();
    try {
        open_streaming(empty.path());
        FAIL() << "opened";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), path + ": File at `" + path + "` does not exist");
    }
}

}  // namespace
}  // namespace vorneth
