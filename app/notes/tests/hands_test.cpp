/*
 * Checks the path from notes to hands and fingers: the features given to the model, the windows a
 * long song is cut into, the errors, the split of chords between the hands, and the complete
 * post-processing. Small ONNX models are generated by a Python script for each test. The echo
 * models return their input as logits, so the rows from predict_hands show what the model was
 * given. The split tests need no model and build their logits directly.
 */
#include "app/notes/hands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>

#include "app/notes/align.h"
#include "base/error.h"
#include "base/tests/support/temp_dir.h"

namespace vorneth {
namespace {

// A purpose-made hand model from make_hand_models.py, loaded.
HandModel planted_model(const testing::TempDir& dir, const std::string& kind,
                        const std::vector<std::string>& args = {}) {
    // The file is named after the kind, so a second model of the same kind in one directory would
    // replace the first.
    const auto path = dir / (kind + ".onnx");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (testing::source_dir() / "app/notes/tests/make_hand_models.py").string(), kind,
                                     path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // ASSERT_EQ cannot be used in a function that returns a value. If the script fails, its output
    // is shown and the load still goes ahead.
    EXPECT_EQ(testing::run_program(argv, &out), 0) << out;
    return HandModel::load(path);
}

Note at(std::int64_t time, std::int64_t duration, int pitch) {
    return Note{time, duration, static_cast<std::uint8_t>(pitch), false, 80, 0, false};
}

// Returns the text of an Error, or "predicted" if the run succeeds. Other exception types are not
// caught, so predict_hands has to turn a failure into an Error to pass.
std::string predict_error(HandModel& model, const std::vector<Note>& notes) {
    try {
        predict_hands(model, notes);
    } catch (const Error& e) {
        return error_text(e);
    }
    return "predicted";
}

TEST(HandModelInput, FeaturesAndPitchOfEveryNote) {
    testing::TempDir dir;
    // A row has ten places, but a note has eleven features and a pitch. One model therefore
    // returns features 0 to 9, the other feature 10 and the pitch.
    HandModel head = planted_model(dir, "echo-head");
    HandModel tail = planted_model(dir, "echo-tail");
    // A chord of three (the last 10 ms late), a single note, and a final note of duration 0.
    const std::vector<Note> notes = {at(1000, 100, 60), at(1000, 100, 64), at(1010, 50, 67), at(1500, 1000, 48),
                                     at(3000, 0, 72)};
    const auto features = predict_hands(head, notes);
    const auto tails = predict_hands(tail, notes);
    // The size of a chord enters as ln(size) / 3. A single note gives ln 1 = 0.
    const double ln3 = std::log(3.0);
    // Feature 0 is in seconds. Gaps to the previous and next note enter as ln(1 + ms) / 6: from
    // 1010 to 1500 is 490 ms, hence ln 491. A missing neighbour gives 0. Durations enter as ln(1 +
    // ms) / 8, so duration 0 is harmless. Features 7, 9 and 10 are the chord's span and the
    // distances to its lowest and highest note, over 24 semitones. Feature 8 is the rank in the
    // chord from 0 to 1, and 0.5 for a single note.
    const double expected[5][11] = {
        {0, 0, 0, std::log(101.0) * 0.125, 1, 1, ln3 / 3, 7.0 / 24, 0, 0, 7.0 / 24},
        {0, 0, std::log(11.0) / 6, std::log(101.0) * 0.125, 1, 1, ln3 / 3, 7.0 / 24, 0.5, 4.0 / 24, 3.0 / 24},
        {0.01, std::log(11.0) / 6, std::log(491.0) / 6, std::log(51.0) * 0.125, 1, 0, ln3 / 3, 7.0 / 24, 1, 7.0 / 24,
         0},
        {0.5, std::log(491.0) / 6, std::log(1501.0) / 6, std::log(1001.0) * 0.125, 0, 0, 0, 0, 0.5, 0, 0},
        {2.0, std::log(1501.0) / 6, 0, 0, 0, 1, 0, 0, 0.5, 0, 0},
    };
    for (std::size_t i = 0; i < notes.size(); ++i) {
        for (std::size_t k = 0; k < 10; ++k)
            EXPECT_NEAR(features[i][k], expected[i][k], 1e-6) << "note " << i << " feature " << k;
        EXPECT_NEAR(tails[i][0], expected[i][10], 1e-6) << "note " << i << " feature 10";
        // Pitch 21, the lowest key of a piano, becomes 0, so 60 becomes 39. Such small integers
        // are exact as floats.
        EXPECT_EQ(tails[i][1], notes[i].note - 21) << "note " << i;
    }
}

TEST(HandModelInput, RepeatedPitchesTakeTheirFirstRank) {
    testing::TempDir dir;
    HandModel head = planted_model(dir, "echo-head");
    const auto rows = predict_hands(head, {at(0, 100, 60), at(0, 100, 60), at(0, 100, 67)});
    EXPECT_NEAR(rows[0][8], 0.0, 1e-6);
    // The second 60 shares rank 0 with the first and does not move up to 0.5.
    EXPECT_NEAR(rows[1][8], 0.0, 1e-6);
    EXPECT_NEAR(rows[2][8], 1.0, 1e-6);
}

TEST(HandModelWindows, EachNoteTakesTheWindowThatCutsItLeast) {
    testing::TempDir dir;
    HandModel head = planted_model(dir, "echo-head");
    // Notes lie 100 ms apart, so feature 0 equals the distance from the window's first note
    // divided by 10. Note 200 reads 7.2 in a window that starts at note 128.
    const auto window_rows = [&](std::size_t count) {
        std::vector<Note> notes;
        for (std::size_t i = 0; i < count; ++i) notes.push_back(at(static_cast<std::int64_t>(i) * 100, 50, 60));
        return predict_hands(head, notes);
    };
    // Feature 0 is the time since the window's first note, so it tells the windows apart.
    const auto one_window = window_rows(256);
    // 256 notes still fit one window: the last one is measured from note 0.
    EXPECT_NEAR(one_window[255][0], 25.5, 1e-4);

    // Windows start every 128 notes, and a note in two of them takes the one whose cut is farther
    // away. The start and end of the song are no cuts. Note 200 of 257 therefore counts 72 notes
    // in the second window, although the song ends just 56 notes later.
    const struct {
        std::size_t count;
        std::size_t note;
        double feature0;
    } cases[] = {
        {257, 50, 5.0},    // first window only
        {257, 150, 15.0},  // 105 notes from the first window's cut, 22 from the second's
        {257, 200, 7.2},   // 55 notes from the first window's cut, 72 from the second's
        {257, 256, 12.8},  // second window only
        {385, 300, 17.2},  // windows 128..383 (83 notes from its cut) and 256..384 (44)
        {385, 340, 8.4},   // windows 128..383 (43) and 256..384 (84)
        {385, 384, 12.8},  // last window only
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(window_rows(c.count)[c.note][0], c.feature0, 1e-4) << c.count << " notes, note " << c.note;
    }
}

TEST(HandModelErrors, NameTheHandModel) {
    testing::TempDir dir;
    const std::vector<Note> notes = {at(0, 100, 60), at(500, 100, 62)};
    HandModel no_logits = planted_model(dir, "no-logits");
    EXPECT_EQ(predict_error(no_logits, notes), "hand model: no logits");
    HandModel short_output = planted_model(dir, "short");
    // Two notes need 2 * 10 logits. The count is checked before rows are handed out, so a short
    // output cannot leave a note without values.
    EXPECT_EQ(predict_error(short_output, notes), "hand model: 18 logits for 2 notes, expected 20");
    HandModel wrong_type = planted_model(dir, "wrong-type");
    // The rest of the message comes from the runtime, so only the start is compared; rfind with
    // position 0 tests for a prefix.
    EXPECT_EQ(predict_error(wrong_type, notes).rfind("hand model: ", 0), 0u) << predict_error(wrong_type, notes);

    try {
        // A missing file is refused by load itself, and the message names its path. FAIL returns
        // from the test, so the handler below does not see it.
        HandModel::load(dir / "absent.onnx");
        FAIL() << "loaded a missing model";
    } catch (const Error& e) {
        const std::string text = error_text(e);
        EXPECT_EQ(text.rfind("hand model " + (dir / "absent.onnx").string() + ": ", 0), 0u) << text;
    }

    // A file that is there but no model is found out by the first run, which opens it; the next
    // run tries again rather than finding the model poisoned.
    testing::write_file(dir / "garbage.onnx", "not a model");
    HandModel garbage = HandModel::load(dir / "garbage.onnx");
    const std::string prefix = "hand model: " + (dir / "garbage.onnx").string() + ": ";
    EXPECT_EQ(predict_error(garbage, notes).rfind(prefix, 0), 0u) << predict_error(garbage, notes);
    // A poisoned model would answer "hand model poisoned", which does not have this prefix.
    EXPECT_EQ(predict_error(garbage, notes).rfind(prefix, 0), 0u) << predict_error(garbage, notes);
}

// Runs the body inside with_session, so that a test can raise a chosen failure at the point where
// the model would run. "ran" means that the body finished.
std::string session_error(HandModel& model, const std::function<void(const ort::Session&)>& body) {
    try {
        model.with_session(body);
    } catch (const Error& e) {
        return error_text(e);
    }
    return "ran";
}

TEST(HandModelErrors, AFailureOtherThanTheRuntimesPoisonsTheModel) {
    testing::TempDir dir;
    HandModel model = planted_model(dir, "echo-head");
    const std::vector<Note> notes = {at(0, 100, 60), at(500, 100, 62)};

    // The runtime's own errors leave the model usable.
    EXPECT_EQ(session_error(model, [](const ort::Session&) { throw Error("run refused"); }), "hand model: run refused");
    // The same model object still predicts after the refused run.
    EXPECT_EQ(predict_hands(model, notes).size(), notes.size());

    // Anything else carries the prefix too, and no later run is trusted.
    EXPECT_EQ(session_error(model, [](const ort::Session&) { throw std::bad_alloc(); }), "hand model: std::bad_alloc");
    EXPECT_EQ(predict_error(model, notes), "hand model poisoned");
    // The body does nothing and would yield "ran" if it were called. The refusal therefore comes
    // before the body, for direct sessions as well as for predictions.
    EXPECT_EQ(session_error(model, [](const ort::Session&) {}), "hand model poisoned");
}

// Five equal left logits against five zeros make the hand score equal to the given score: (score +
// ln 5) - ln 5. The tables below can thus state scores directly.
HandLogits with_score(float score) {
    HandLogits row{};
    for (int k = 0; k < 5; ++k) row[k] = score;
    return row;
}

TEST(HandSplit, SplitsEachChordAtOnePitch) {
    // Scores are summed from the lowest note up, and the split falls after the largest sum,
    // provided that it is above 0. For 1, 1, -2 the sums are 1, 2, 0, so two notes go left. For 2,
    // -0.5, -1 the first sum is the largest and one note goes left. NaN compares false with
    // everything and spoils each later sum, so no note goes left.
    const struct {
        const char* name;
        std::vector<int> pitches;  // all at one time, in list order
        std::vector<float> scores;
        std::vector<bool> left;
    } cases[] = {
        {"only the lowest left", {48, 60, 64}, {2.0f, -0.5f, -1.0f}, {true, false, false}},
        {"two lowest left", {48, 60, 64}, {1.0f, 1.0f, -2.0f}, {true, true, false}},
        {"all negative: all right", {48, 60, 64}, {-1.0f, -0.1f, -3.0f}, {false, false, false}},
        {"first score exactly 0: right", {48, 60, 64}, {0.0f, 0.0f, 0.0f}, {false, false, false}},
        {"all positive: all left", {48, 60, 64}, {1.0f, 0.5f, 0.1f}, {true, true, true}},
        {"single note above 0", {60}, {0.25f}, {true}},
        {"equal pitches split in list order", {60, 60}, {3.0f, -5.0f}, {true, false}},
        {"a NaN sum never wins", {48, 60}, {NAN, 5.0f}, {false, false}},
    };
    for (const auto& c : cases) {
        std::vector<Note> notes;
        std::vector<HandLogits> rows;
        for (std::size_t i = 0; i < c.pitches.size(); ++i) {
            // All notes share one time and so form one chord. They start as right-hand notes, so a
            // true in the result was set by split_hands.
            notes.push_back(at(1000, 100, c.pitches[i]));
            rows.push_back(with_score(c.scores[i]));
        }
        split_hands(notes, rows);
        std::vector<bool> left;
        for (const Note& n : notes) left.push_back(n.left);
        EXPECT_EQ(left, c.left) << c.name;
    }
}

TEST(HandSplit, ScoreIsTheLogSumExpDifference) {
    HandLogits row = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const double left = std::log(std::exp(0.0) + std::exp(1.0) + std::exp(2.0) + std::exp(3.0) + std::exp(4.0));
    const double right = 1.0 + std::log(5.0);
    // The five right logits of 1 give ln(5e) = 1 + ln 5. The score comes to about 1.84, in favour
    // of the left hand.
    EXPECT_NEAR(hand_score(row), left - right, 1e-5);
    // Huge logits do not overflow.
    row[4] = 1000.0f;
    // exp(1000) is beyond the range of a double, so the sum cannot be formed directly. The other
    // left logits add nothing measurable, which leaves 1000 for that hand.
    EXPECT_NEAR(hand_score(row), 1000.0 - right, 1e-3);
}

TEST(PostProcessWithModel, SplitsAndFingersEveryNote) {
    testing::TempDir dir;
    HandModel model = planted_model(dir, "split", {"--below", "60"});
    std::vector<Note> notes;
    // An accompaniment of low triads under a right-hand melody, 400 ms apart.
    for (int i = 0; i < 6; ++i) {
        const std::int64_t t = 1000 + i * 400;
        for (int pitch : {48, 52, 55}) notes.push_back(at(t, 300, pitch));
        // The melody repeats 67, 69, 71 above the triad, so each time step holds four notes.
        notes.push_back(at(t, 300, 67 + (i % 3) * 2));
    }
    notes[0].finger = 3;  // suggested earlier: cleared, the post-processing suggests afresh
    const SongNotes song = postprocess_notes(notes, {}, &model);
    ASSERT_EQ(song.notes.size(), notes.size());
    // The offset equals the time of the first note.
    EXPECT_EQ(song.offset_ms, 1000);
    for (const Note& n : song.notes) {
        // The cast makes a failure print the pitch as a number; an 8-bit integer would be printed
        // as a character.
        EXPECT_EQ(n.left, n.note < 60) << int{n.note};
        EXPECT_GE(n.finger, 1);
        EXPECT_LE(n.finger, 5);
    }
    // Each left-hand triad takes 5-3-1; the melody climbs G-A-B with 1-2-3 and starts again.
    std::vector<int> melody;
    // Steps of four rely on the result being ordered by time and then by pitch: three triad notes
    // from the bottom up, then the melody note.
    for (std::size_t i = 0; i < song.notes.size(); i += 4) {
        EXPECT_EQ(song.notes[i].finger, 5);
        EXPECT_EQ(song.notes[i + 1].finger, 3);
        EXPECT_EQ(song.notes[i + 2].finger, 1);
        melody.push_back(song.notes[i + 3].finger);
    }
    EXPECT_EQ(melody, (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

}  // namespace
}  // namespace vorneth
