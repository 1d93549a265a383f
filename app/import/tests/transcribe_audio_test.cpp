#include "app/import/transcribe_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/tests/support/temp_dir.h"
#include "core/decode.h"

namespace vorneth {
namespace {

std::vector<float> tone(std::size_t frames, double frequency, std::uint32_t rate) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    }
    return samples;
}

// Zero crossings per second over the middle of the signal, away from the converter's edges.
double crossing_frequency(const std::vector<float>& x, double rate) {
    const std::size_t from = x.size() / 4, to = 3 * x.size() / 4;
    std::size_t crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(to - from) / rate);
}

TEST(ResampleTo44100, LengthIsTheFlooredProductAndThePitchIsKept) {
    // Lengths around a chunk boundary: C = max(64, rate / 50) is 960, 441 and 160 frames here.
    struct Case {
        std::uint32_t rate;
        std::size_t frames;
        std::size_t expected;
    } cases[] = {
        {48000, 48000, 44100}, {48000, 960, 882}, {48000, 961, 882},     {48000, 12345, 11341},
        {22050, 22050, 44100}, {22050, 441, 882}, {22050, 7, 14},        {8000, 8000, 44100},
        {8000, 159, 876},      {8000, 161, 887},  {96000, 96001, 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.frames);
        auto left = tone(c.frames, 440.0, c.rate);
        auto result = resample_to_44100({left, left}, c.rate);
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result[0].size(), c.expected);
        EXPECT_EQ(result[1], result[0]);
        if (c.frames >= c.rate) EXPECT_NEAR(crossing_frequency(result[0], 44100), 440.0, 2.0);
    }

    const std::vector<float> at_model_rate = tone(1000, 440.0, 44100);
    EXPECT_EQ(resample_to_44100({at_model_rate}, 44100)[0], at_model_rate) << "44.1 kHz passes through untouched";
}

TEST(DecodeAt44100, StreamingGivesExactlyTheWholeRecordingsConversion) {
    testing::TempDir dir;
    for (int rate : {48000, 44100, 22050}) {
        SCOPED_TRACE(rate);
        const auto wav = dir / ("tone-" + std::to_string(rate) + ".wav");
        ASSERT_EQ(testing::run_program({"sox", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", wav.string(),
                                        "synth", "2.3", "sine", "440", "sine", "660"}),
                  0);
        DecodedAudio whole = decode_audio_file(wav);
        const auto expected = resample_to_44100(std::move(whole.channels), whole.sample_rate);
        const auto streamed = decode_at_44100(wav);
        ASSERT_EQ(streamed.size(), 2u);
        EXPECT_EQ(streamed[0].size(), static_cast<std::size_t>(2.3 * 44100 + 0.5));
        EXPECT_TRUE(streamed == expected);
    }
}

NoteEvent event(double onset, double offset, std::int32_t pitch, std::uint8_t velocity, bool is_final = false) {
    NoteEvent e;
    e.onset = onset;
    e.offset = offset;
    e.pitch = pitch;
    e.velocity = velocity;
    e.has_onset = true;
    e.is_final = is_final;
    return e;
}

TEST(NotesFromEvents, KeepsFinalEventsClipsRepeatsAndClampsCodes) {
    CandidateMap candidates;
    // A repeat that starts before the first one ends cuts it short.
    candidates[60] = {event(0.100, 0.900, 60, 70, true), event(0.500, 1.200, 60, 71)};
    // Two with one onset: the one that ends first is met first and cut to nothing, then raised to 1 ms.
    candidates[62] = {event(1.000, 1.500, 62, 72, true), event(1.000, 1.300, 62, 73)};
    // An event that is not final is dropped; the last of a list always counts.
    candidates[64] = {event(2.000, 2.200, 64, 74), event(3.000, 3.500, 64, 75)};
    // Start and end round to the same millisecond.
    candidates[65] = {event(4.0001, 4.0004, 65, 76)};
    // Codes outside the keyboard are clamped to its ends.
    candidates[20] = {event(5.000, 5.250, 20, 77)};
    candidates[109] = {event(5.000, 5.500, 109, 78)};
    // Pedals are clipped like keys; their controller is the negated code, at most 127.
    candidates[-64] = {event(0.000, 2.000, -64, 127, true), event(1.500, 3.000, -64, 100)};
    candidates[-67] = {event(6.000, 6.500, -67, 90)};
    candidates[-200] = {event(7.000, 7.100, -200, 80)};

    const TranscribedNotes out = notes_from_events(candidates);
    const auto note = [](std::int64_t time, std::int64_t duration, int pitch, int velocity) {
        return Note{time, duration, static_cast<std::uint8_t>(pitch), false, static_cast<std::uint8_t>(velocity),
                    0,    false};
    };
    EXPECT_EQ(out.notes, (std::vector<Note>{note(100, 400, 60, 70), note(500, 700, 60, 71), note(1000, 1, 62, 73),
                                            note(1000, 500, 62, 72), note(3000, 500, 64, 75), note(4000, 1, 65, 76),
                                            note(5000, 250, 21, 77), note(5000, 500, 108, 78)}));
    EXPECT_EQ(out.pedals, (std::vector<Pedal>{
                              {0, 1500, 64, 127}, {1500, 1500, 64, 100}, {6000, 500, 67, 90}, {7000, 100, 127, 80}}));
}

TEST(NotesFromEvents, NothingFoundGivesEmptyLists) {
    CandidateMap candidates;
    candidates[60] = {};
    const TranscribedNotes out = notes_from_events(candidates);
    EXPECT_TRUE(out.notes.empty());
    EXPECT_TRUE(out.pedals.empty());
}

}  // namespace
}  // namespace vorneth
