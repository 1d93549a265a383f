/*
 * Exercises the C++ wrapper around ONNX Runtime with small generated models. A test opens a
 * Session, wraps vectors as Values, passes them by pointer in Input entries and reads the results
 * from the returned Outputs or from memory it supplied through Output entries. Wrong types, shapes
 * and files and a missing input are expected to come back as Error. The log test sets up the
 * process-wide logger and needs a process where that has not been done.
 */
#include "transcribe/ort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/tests/support/temp_dir.h"
#include "transcribe/tests/model_files.h"

namespace vorneth::ort {
namespace {

using ::testing::HasSubstr;
using vorneth::testing::TempDir;

class OrtTest : public ::testing::Test {
protected:
    void SetUp() override { vorneth::testing::make_model({"standins", dir.path().string()}); }
    TempDir dir;
};

TEST_F(OrtTest, RunsAModelAndReadsOutputsByName) {
    Session session = Session::open(dir / "hands.onnx");
    EXPECT_EQ(session.input_names(), (std::vector<std::string>{"pitch", "feat"}));
    EXPECT_EQ(session.output_names(), (std::vector<std::string>{"logits"}));

    const std::vector<std::int64_t> pitches = {0, 39, 87};
    const std::vector<float> features(3 * 11, 0.0f);
    const std::int64_t pitch_shape[] = {1, 3};
    const std::int64_t feat_shape[] = {1, 3, 11};
    Value pitch = Value::tensor<std::int64_t>(pitches, pitch_shape);
    Value feat = Value::tensor<float>(features, feat_shape);
    // Input holds the address of a Value, so pitch and feat have to live until run returns.
    const Input inputs[] = {{"pitch", &pitch}, {"feat", &feat}};
    Outputs outputs = session.run(inputs);

    const Value* logits = outputs.find("logits");
    ASSERT_NE(logits, nullptr);
    EXPECT_EQ(logits->shape(), (std::vector<std::int64_t>{1, 3, 10}));
    // Three notes with ten scores each in one flat sequence, so the rows start at 0, 10 and 20.
    // Pitch index 39 is middle C, key 60 counted from 21, where the first score is expected to be
    // 0.
    const auto values = logits->read<float>();
    ASSERT_EQ(values.size(), 30u);
    // The stand-in leans left below middle C and right above it.
    EXPECT_GT(values[0], values[5]);
    EXPECT_FLOAT_EQ(values[10], 0.0f);
    EXPECT_LT(values[20], values[25]);
    EXPECT_EQ(outputs.find("nothing"), nullptr);
    // A name that does not exist gives an empty Value, not an error. Taking an output that does
    // exist moves it out, so find no longer sees it.
    EXPECT_FALSE(outputs.take("nothing"));
    Value taken = outputs.take("logits");
    EXPECT_TRUE(taken);
    EXPECT_EQ(outputs.find("logits"), nullptr);
}

TEST_F(OrtTest, AnOutputIsWrittenIntoTheCallersMemory) {
    const Session session = Session::open(dir / "hands.onnx");
    const std::vector<std::int64_t> pitches = {0, 39, 87};
    const std::vector<float> features(3 * 11, 0.0f);
    const std::int64_t pitch_shape[] = {1, 3};
    const std::int64_t feat_shape[] = {1, 3, 11};
    const Value pitch = Value::tensor<std::int64_t>(pitches, pitch_shape);
    const Value feat = Value::tensor<float>(features, feat_shape);
    const Input inputs[] = {{"pitch", &pitch}, {"feat", &feat}};
    Outputs allocated = session.run(inputs);
    // A view into the tensor that allocated owns, so allocated has to stay alive for the
    // comparisons below.
    const auto expected = allocated.find("logits")->read<float>();

    for (const ArenaAfterRun arena : {ArenaAfterRun::keep, ArenaAfterRun::release}) {
        // The filler -7 would show up in the comparison if the run left part of the memory
        // unwritten.
        std::vector<float> memory(30, -7.0f);
        const std::int64_t logits_shape[] = {1, 3, 10};
        Value into = Value::over<float>(memory, logits_shape);
        const Output outputs[] = {{"logits", &into}};
        session.run(inputs, outputs, arena);
        // The same address shows that the result went into the caller's memory and not into a
        // tensor that replaced it.
        EXPECT_EQ(into.read<float>().data(), memory.data());
        EXPECT_TRUE(std::ranges::equal(memory, expected));
    }

    // An empty value receives the tensor the runtime allocates.
    Value received;
    const Output outputs[] = {{"logits", &received}};
    session.run(inputs, outputs, ArenaAfterRun::release);
    ASSERT_TRUE(received);
    EXPECT_TRUE(std::ranges::equal(received.read<float>(), expected));

    // A buffer of another shape is refused by the run, not written past.
    std::vector<float> small(10, -7.0f);
    const std::int64_t small_shape[] = {1, 1, 10};
    Value wrong = Value::over<float>(small, small_shape);
    const Output wrong_outputs[] = {{"logits", &wrong}};
    EXPECT_THROW(session.run(inputs, wrong_outputs, ArenaAfterRun::keep), Error);
    // 1 x 2 x 10 needs 20 floats and small has 10, so this is refused when the Value is made,
    // before any run.
    const std::int64_t too_big[] = {1, 2, 10};
    EXPECT_THROW(Value::over<float>(small, too_big), Error);
}

// The streaming stand-in declares its state outputs whole; the hand model leaves its length open.
TEST_F(OrtTest, AnOutputShapeIsFixedOnlyWhenTheModelFixesEveryDimension) {
    const Session streaming = Session::open(dir / "online_amt_streaming.onnx");
    using Shape = std::optional<std::vector<std::int64_t>>;
    EXPECT_EQ(streaming.fixed_output_shape<float>("audio_buffer_out"), Shape({1, 5120}));
    EXPECT_EQ(streaming.fixed_output_shape<std::int64_t>("previous_output_out"), Shape({1, 1, 88}));
    EXPECT_EQ(streaming.fixed_output_shape<float>("previous_output_out"), std::nullopt) << "not a float tensor";
    EXPECT_EQ(streaming.fixed_output_shape<float>("nothing"), std::nullopt);
    EXPECT_EQ(Session::open(dir / "hands.onnx").fixed_output_shape<float>("logits"), std::nullopt);
}

// Linux lists one directory per thread of the process in /proc/self/task. The test's own thread is
// counted too, so what matters is the difference between two counts.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

Outputs run_hands(const Session& session) {
    const std::vector<std::int64_t> pitches(64, 40);
    const std::vector<float> features(64 * 11, 0.5f);
    const std::int64_t pitch_shape[] = {1, 64};
    const std::int64_t feat_shape[] = {1, 64, 11};
    Value pitch = Value::tensor<std::int64_t>(pitches, pitch_shape);
    Value feat = Value::tensor<float>(features, feat_shape);
    const Input inputs[] = {{"pitch", &pitch}, {"feat", &feat}};
    return session.run(inputs);
}

TEST_F(OrtTest, SessionsShareOneBoundedPool) {
    // Threads that an earlier test started and that still run are already in this count; the
    // difference below is then smaller, which still passes.
    const std::size_t before = thread_count();
    std::vector<Session> sessions;
    sessions.push_back(Session::open(dir / "hands.onnx"));
    run_hands(sessions.back());
    const std::size_t with_one = thread_count();
    EXPECT_LE(with_one - before, 4u);

    for (int i = 0; i < 3; ++i) {
        sessions.push_back(Session::open(dir / "hands.onnx"));
        run_hands(sessions.back());
    }
    // Asking for a single thread must not add one either. The vector keeps all five sessions alive
    // until the final count.
    sessions.push_back(Session::open(dir / "hands.onnx", SessionConfig{.intra_op_threads = 1}));
    run_hands(sessions.back());
    EXPECT_EQ(thread_count(), with_one);
}

TEST_F(OrtTest, ElementTypeAndShapeAreChecked) {
    const std::vector<float> values(6, 1.0f);
    const std::int64_t shape[] = {2, 3};
    Value tensor = Value::tensor<float>(values, shape);
    EXPECT_EQ(tensor.element_count(), 6u);
    try {
        (void)tensor.read<std::int64_t>();
        FAIL() << "read as int64";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "expected a tensor of int64, got float");
    }
    // 4 x 2 asks for 8 values where 6 are given.
    const std::int64_t wrong[] = {4, 2};
    EXPECT_THROW(Value::tensor<float>(values, wrong), Error);
    const std::int64_t flags_shape[] = {1};
    Value flags = Value::zeros<bool>(flags_shape);
    EXPECT_EQ(flags.read<bool>().size(), 1u);
    EXPECT_FALSE(flags.read<bool>()[0]);
}

TEST_F(OrtTest, FailuresCarryTheRuntimesText) {
    const auto missing = dir / "none.onnx";
    try {
        Session::open(missing);
        FAIL() << "opened a missing file";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "File at `" + missing.string() + "` does not exist");
    }

    vorneth::testing::write_file(dir / "garbage.onnx", "not a model");
    try {
        Session::open(dir / "garbage.onnx");
        FAIL() << "opened garbage";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("garbage.onnx"));
    }

    Session session = Session::open(dir / "hands.onnx", SessionConfig{.intra_op_threads = 1});
    const std::vector<float> features(11, 0.0f);
    const std::int64_t feat_shape[] = {1, 1, 11};
    Value feat = Value::tensor<float>(features, feat_shape);
    // Leaves out pitch, which the model requires; the error has to name it.
    const Input inputs[] = {{"feat", &feat}};
    try {
        session.run(inputs);
        FAIL() << "ran without the pitch input";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("pitch"));
    }
}

TEST_F(OrtTest, RuntimeWarningsGoToOurLog) {
    TempDir logs;
    log::Config config;
    config.filter = log::parse_filter("warn").value();
    config.folder = logs.path();
    // This fails if the process already has a logger, so no test that runs earlier may set one up.
    // It also has to come before the model is opened, or the warning would not reach the folder.
    ASSERT_TRUE(log::init(std::move(config)).has_value()) << "the logger was set up before this test";
    vorneth::testing::make_model({"noisy", (dir / "noisy.onnx").string()});
    // Loading alone makes the runtime warn; no run is needed.
    Session::open(dir / "noisy.onnx");
    // The records have to be in the files before these are read, hence the wait of up to ten
    // seconds.
    ASSERT_TRUE(log::flush(std::chrono::seconds(10)));
    std::string text;
    // Joining all files keeps the test independent of how the log names them.
    for (const auto& file : std::filesystem::directory_iterator(logs.path())) {
        text += vorneth::testing::read_file(file.path());
    }
    EXPECT_THAT(text, HasSubstr("vorneth_transcribe::ort"));
    EXPECT_THAT(text, HasSubstr("unused_constant"));
}

}  // namespace
}  // namespace vorneth::ort
