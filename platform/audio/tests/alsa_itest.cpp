/*
 * Plays and captures through the real ALSA host without a sound card. A test first writes a
 * configuration and points ALSA_CONFIG_PATH at it, then looks up the default device, builds a
 * stream and waits for its callbacks. In the streaming tests a file plugin over a null device
 * records played samples in out.raw and supplies captured ones from in.raw, both in one temporary
 * folder shared by the suite. Callbacks arrive while the test thread waits, so what they share
 * goes through atomics or a mutex, and the waits have a deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/tests/support/temp_dir.h"
#include "platform/audio/alsa.h"

namespace vorneth::platform::audio {
namespace {

using testing::TempDir;

// ALSA keeps its configuration per process and reloads it when ALSA_CONFIG_PATH names other
// files: each configuration goes to a file of its own.
class AlsaFileDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new TempDir(); }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The counter outlives a single test, so successive calls write asoundrc-1, asoundrc-2 and so
    // on. A reused name would not make ALSA reload. Call this before asking the host for a device.
    static void write_config(const std::string& text) {
        static int count = 0;
        const auto file = dir_->path() / ("asoundrc-" + std::to_string(++count));
        testing::write_file(file, text);
        setenv("ALSA_CONFIG_PATH", file.c_str(), 1);
    }
    // Redefines ALSA's default device, so the code under test opens it by its usual name. The raw
    // format means plain samples without a header, which read_floats relies on.
    static void use_file_device() {
        write_config("pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" +
                     (dir_->path() / "out.raw").string() + "\"\n  infile \"" + (dir_->path() / "in.raw").string() +
                     "\"\n  format \"raw\"\n}\n");
    }
    static std::filesystem::path path(const char* name) { return dir_->path() / name; }
    // Valid only between SetUpTestSuite and TearDownTestSuite, and static because those two run
    // without a fixture object.
    static inline TempDir* dir_ = nullptr;
};

// Bytes after the last whole float are dropped: 10 bytes give 2 floats. Copying with memcpy avoids
// reading floats through a char pointer.
std::vector<float> read_floats(const std::filesystem::path& path) {
    const std::string bytes = testing::read_file(path);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

TEST_F(AlsaFileDevice, PlaysFloatPeriodsIntoTheFile) {
    use_file_device();
    auto host = alsa_host();
    auto device = host->default_output_device();
    ASSERT_NE(device, nullptr);
    const StreamConfig config = device->default_output_config();
    EXPECT_EQ(config.sample_rate, 48000u);
    EXPECT_EQ(config.channels, 2u);

    // Counts frames, not samples. The callback advances it and the test thread polls it, hence the
    // atomic.
    std::atomic<std::size_t> produced{0};
    std::atomic<bool> failed{false};
    // One second at 48000 Hz. Later frames are silence.
    constexpr std::size_t kWanted = 48000;
    {
        // The stream lives only in this block, so it is destroyed before out.raw is read below.
        auto stream = device->build_output_stream(
            config,
            [&](std::span<float> out, std::size_t frames) {
                ASSERT_EQ(out.size(), frames * 2);
                for (std::size_t i = 0; i < frames; ++i) {
                    // The frame's index since the start of the stream, so the sine runs on without
                    // a jump where one period meets the next.
                    const std::size_t n = produced + i;
                    const float value =
                        n < kWanted ? 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f * n / 48000.0f) : 0.0f;
                    out[2 * i] = value;
                    // The right side is the negated left, so swapped, merged or shifted channels
                    // show up in the file.
                    out[2 * i + 1] = -value;
                }
                // Added once the whole period is filled, because the loop above uses the old value
                // as its base.
                produced += frames;
            },
            [&](const std::string&) { failed = true; });
        stream->play();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (produced < kWanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_FALSE(failed);
    ASSERT_GE(produced.load(), kWanted);
    const std::vector<float> written = read_floats(path("out.raw"));
    ASSERT_GE(written.size(), kWanted * 2);
    // Zero crossings of the left side over the first second: 880 for a 440 Hz sine.
    int crossings = 0;
    for (std::size_t i = 1; i < kWanted; ++i) {
        // Looks at the left samples alone, at even indexes. A sine changes sign twice per cycle,
        // so 440 cycles give 880, with 2 allowed for the ends.
        if ((written[2 * (i - 1)] < 0) != (written[2 * i] < 0)) ++crossings;
    }
    EXPECT_NEAR(crossings, 880, 2);
    EXPECT_FLOAT_EQ(written[2 * 100], -written[2 * 100 + 1]);
}

// The null device behind the file takes periods as fast as they come: a stream that went on
// after its pause would be caught calling back at once.
TEST_F(AlsaFileDevice, PausedOutputIsNotCalledUntilResumedAndDropsWhilePaused) {
    use_file_device();
    auto device = alsa_host()->default_output_device();
    ASSERT_NE(device, nullptr);
    // Everything the callback captures is declared before the stream, so it is destroyed after it.
    std::mutex mutex;
    std::condition_variable called;
    std::size_t calls = 0;
    bool paused = false;
    bool called_while_paused = false;
    // False after ten seconds without enough calls. The count is checked under the mutex before
    // waiting, so calls made earlier are not missed.
    auto wait_for_calls = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return called.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= count; });
    };
    auto stream = device->build_output_stream(
        StreamConfig{48000, 2},
        [&](std::span<float> out, std::size_t) {
            std::fill(out.begin(), out.end(), 0.25f);
            {
                std::lock_guard lock(mutex);
                // Once set it stays set, so one check at the end covers all three rounds.
                called_while_paused = called_while_paused || paused;
                ++calls;
            }
            called.notify_all();
        },
        [](const std::string&) {});
    stream->play();
    ASSERT_TRUE(wait_for_calls(10));

    for (int round = 0; round < 3; ++round) {
        stream->pause();
        stream->pause();  // asked twice: still one pause
        std::size_t calls_at_pause = 0;
        {
            std::lock_guard lock(mutex);
            paused = true;
            calls_at_pause = calls;
        }
        {
            std::lock_guard lock(mutex);
            paused = false;
        }
        stream->resume();
        stream->resume();
        // Counted from this round's pause, so calls of earlier rounds cannot satisfy the wait.
        ASSERT_TRUE(wait_for_calls(calls_at_pause + 10)) << round;
    }
    stream->pause();
    stream.reset();  // a paused stream ends without another period
    std::lock_guard lock(mutex);
    EXPECT_FALSE(called_while_paused);
}

TEST_F(AlsaFileDevice, CapturesWhatTheInputFileHolds) {
    use_file_device();
    std::vector<float> source(48000 * 2);
    // A ramp that repeats every 1000 samples: sample 1234 is 0.234. A lost or shifted sample
    // breaks the comparison at its index.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i % 1000) / 1000.0f;
    // Written before the stream is built, so the plugin finds its input. The 4 is the size of a
    // float in bytes.
    testing::write_file(path("in.raw"), std::string(reinterpret_cast<const char*>(source.data()), source.size() * 4));

    auto device = alsa_host()->default_input_device();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->name(), "default");  // a plugin without a sound card
    std::mutex mutex;
    std::vector<float> heard;
    {
        auto stream = device->build_input_stream(
            StreamConfig{48000, 2},
            [&](std::span<const float> in, std::size_t) {
                std::lock_guard lock(mutex);
                heard.insert(heard.end(), in.begin(), in.end());
            },
            [](const std::string&) {});
        stream->play();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                // 4800 samples are 2400 stereo frames, or 50 ms of sound.
                if (heard.size() >= 4800 || std::chrono::steady_clock::now() > deadline) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The stream is gone by now, so the lock is no longer needed. Too short a capture stops here,
    // before the loop indexes past its end.
    ASSERT_GE(heard.size(), 4800u);
    for (std::size_t i = 0; i < 4800; ++i) ASSERT_EQ(heard[i], source[i]) << i;
}

TEST_F(AlsaFileDevice, MissingDeviceIsAbsent) {
    // Names a card number the machine is not expected to have. The lookup must then answer null,
    // not throw.
    write_config("pcm.!default {\n  type hw\n  card 57\n}\n");
    auto host = alsa_host();
    EXPECT_EQ(host->default_output_device(), nullptr);
    EXPECT_EQ(host->default_input_device(), nullptr);
}

}  // namespace
}  // namespace vorneth::platform::audio
