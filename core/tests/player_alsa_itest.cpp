#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "core/player/engine.h"
#include "core/tests/support/audio.h"
#include "core/tests/support/manual_polls.h"
#include "core/tests/support/soundfont.h"
#include "platform/audio/alsa.h"

namespace vorneth {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

std::vector<float> read_floats(const std::filesystem::path& path) {
    const std::string bytes = testing::read_file(path);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

Note song_note(std::int64_t time, std::uint8_t pitch) {
    Note n;
    n.time = time;
    n.duration = 150;
    n.note = pitch;
    n.velocity = 100;
    return n;
}

// ALSA's "default" device as the `file` plugin in front of a null device: what the player thread
// plays through the real ALSA path lands in `raw` as float samples. The piano is one 440 Hz tone.
struct FileDevice {
    TempDir dir;
    std::filesystem::path raw = dir / "out.raw";
    std::shared_ptr<SoundfontCell> cell = std::make_shared<SoundfontCell>();

    FileDevice() {
        testing::write_file(dir / "asoundrc", "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" +
                                                  raw.string() + "\"\n  format \"raw\"\n}\n");
        setenv("ALSA_CONFIG_PATH", (dir / "asoundrc").c_str(), 1);
        testing::make_soundfont(dir / "piano", 48000, {testing::ToneRegion{"a.ogg", {440, 440}, 0.5, 4.0, 69}});
        start_soundfont_thread(dir / "piano", cell).join();
    }
};

// The null device takes periods as fast as they come, so a song plays in a fraction of its length.
TEST(PlayerOverAlsa, PlaysASongIntoTheFileDevice) {
    FileDevice device;
    ASSERT_NE(device.cell->get(), nullptr);
    const auto& raw = device.raw;
    const auto& cell = device.cell;

    const std::vector<std::pair<std::int64_t, std::uint8_t>> song = {{300, 69}, {1300, 76}, {2300, 64}};
    {
        auto player = std::make_shared<Player>(nullptr, cell);
        PlayerThread thread(player, platform::audio::alsa_host());
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(raw); }, 3s));  // the file device is open
        player->update([&](PlayerShared& s) {
            std::vector<Note> notes;
            for (auto [time, pitch] : song) notes.push_back(song_note(time, pitch));
            const Score score = build_score(notes);
            s.song_id = "song";
            s.load_score(score, {}, score.duration_ms + 1000, 0);  // a second of ringing after the last note
            s.wait_left = s.wait_right = false;
        });
        player->toggle();
        ASSERT_TRUE(eventually([&] { return !player->state().playing; }, 20s));
        EXPECT_EQ(player->state().position_ms, player->state().duration_ms);
    }  // dropping the player stops the stream

    const std::vector<float> written = read_floats(raw);
    std::vector<float> left;
    for (std::size_t i = 0; i < written.size(); i += 2) left.push_back(written[i]);
    // The song starts wherever the toggle met the stream: find the first note, then the others
    // a second apart from it.
    std::size_t first = 0;
    while (first < left.size() && std::abs(left[first]) < 0.05f) ++first;
    ASSERT_LT(first, left.size()) << "nothing was heard";
    for (std::size_t k = 0; k < song.size(); ++k) {
        const std::size_t at = first + static_cast<std::size_t>((song[k].first - song[0].first) * 48);
        ASSERT_LT(at + 4096, left.size());
        const double expected = 440.0 * std::exp2((song[k].second - 69) / 12.0);
        EXPECT_NEAR(testing::dominant_frequency(left, 48000, at + 960, 4096), expected, expected * 0.01) << k;
        EXPECT_GT(testing::peak_of(std::span<const float>(left.data() + at, 960)), 0.1f) << k;
    }
}

// Every line the process logged so far.
std::string logged_lines(const std::filesystem::path& folder) {
    EXPECT_TRUE(log::flush(5s));
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) all += testing::read_file(entry.path());
    return all;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

TEST(PlayerOverAlsa, RunsOnWithoutAnyDeviceAndSaysSoOnce) {
    TempDir dir;
    const auto logs = dir / "logs";
    if (log::init(log::Config{*log::parse_filter("info"), logs}) != logs) GTEST_SKIP() << "logging set up elsewhere";
    testing::write_file(dir / "asoundrc", "pcm.!default {\n  type hw\n  card 57\n}\n");
    setenv("ALSA_CONFIG_PATH", (dir / "asoundrc").c_str(), 1);
    std::size_t published = 0;
    std::mutex mutex;
    auto player = std::make_shared<Player>(
        [&](PlayerState) {
            std::lock_guard lock(mutex);
            ++published;
        },
        std::make_shared<SoundfontCell>());
    auto polls = std::make_shared<testing::ManualPolls>();
    PlayerThread thread(player, platform::audio::alsa_host(), polls);
    polls->step(testing::kPollsPastASlowRetry);  // the quick attempts and a slow one
    player->set_speed(0.5);
    player->press(60, KeySound::sounded);
    EXPECT_EQ(player->state().speed, 0.5);
    EXPECT_EQ(player->state().pressed, std::vector<std::uint8_t>{60});
    {
        std::lock_guard lock(mutex);
        EXPECT_GE(published, 3u);  // the thread's first poll and the two operations
    }
    // Four attempts so far, one line: the rest repeat the same failure.
    const std::string lines = logged_lines(logs);
    EXPECT_EQ(count_of(lines, "ERROR vorneth_core::player: audio output: no output device"), 1u) << lines;
    EXPECT_EQ(count_of(lines, "audio output at"), 0u);

    // A device appears. The environment stays untouched while the thread runs: the file is
    // replaced (a new inode and a later time), which makes ALSA read it again.
    testing::write_file(dir / "asoundrc-file", "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" +
                                                   (dir / "out.raw").string() + "\"\n  format \"raw\"\n}\n");
    std::filesystem::last_write_time(dir / "asoundrc-file",
                                     std::filesystem::last_write_time(dir / "asoundrc") + std::chrono::seconds(10));
    std::filesystem::rename(dir / "asoundrc-file", dir / "asoundrc");
    polls->step(testing::kPollsPastASlowRetry);
    EXPECT_TRUE(eventually(
        [&] { return count_of(logged_lines(logs), "INFO vorneth_core::player: audio output at 48000 Hz, 2 ch") == 1; },
        3s));
}

// Hands ALSA's output to the player and tells the test when the player pauses or resumes it, with
// how much the file device held at that moment.
class WatchedOutput {
public:
    explicit WatchedOutput(std::filesystem::path file) : file_(std::move(file)) {}

    void paused() { note(pause_sizes_); }
    void resumed() { note(resume_sizes_); }
    // The file's size at each pause and resume so far, once `pauses` pauses happened.
    std::pair<std::vector<std::uintmax_t>, std::vector<std::uintmax_t>> after_pauses(std::size_t pauses) {
        std::unique_lock lock(mutex_);
        const bool came = changed_.wait_for(lock, 20s, [&] { return pause_sizes_.size() >= pauses; });
        EXPECT_TRUE(came) << "the output was never paused";
        return {pause_sizes_, resume_sizes_};
    }

private:
    void note(std::vector<std::uintmax_t>& sizes) {
        const auto size = std::filesystem::file_size(file_);
        {
            std::lock_guard lock(mutex_);
            sizes.push_back(size);
        }
        changed_.notify_all();
    }

    std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uintmax_t> pause_sizes_;
    std::vector<std::uintmax_t> resume_sizes_;
};

class WatchedHost : public platform::audio::Host {
public:
    WatchedHost(std::shared_ptr<platform::audio::Host> alsa, std::shared_ptr<WatchedOutput> watch)
        : alsa_(std::move(alsa)), watch_(std::move(watch)) {}

    std::unique_ptr<platform::audio::OutputDevice> default_output_device() override {
        auto device = alsa_->default_output_device();
        if (!device) return nullptr;
        return std::make_unique<Device>(std::move(device), watch_);
    }
    std::unique_ptr<platform::audio::InputDevice> default_input_device() override { return nullptr; }

private:
    class Stream : public platform::audio::Stream {
    public:
        Stream(std::unique_ptr<platform::audio::Stream> alsa, std::shared_ptr<WatchedOutput> watch)
            : alsa_(std::move(alsa)), watch_(std::move(watch)) {}
        void play() override { alsa_->play(); }
        void pause() override {
            alsa_->pause();
            watch_->paused();
        }
        void resume() override {
            watch_->resumed();
            alsa_->resume();
        }

    private:
        std::unique_ptr<platform::audio::Stream> alsa_;
        std::shared_ptr<WatchedOutput> watch_;
    };

    class Device : public platform::audio::OutputDevice {
    public:
        Device(std::unique_ptr<platform::audio::OutputDevice> alsa, std::shared_ptr<WatchedOutput> watch)
            : alsa_(std::move(alsa)), watch_(std::move(watch)) {}
        std::string name() const override { return alsa_->name(); }
        platform::audio::StreamConfig default_output_config() override { return alsa_->default_output_config(); }
        std::unique_ptr<platform::audio::Stream> build_output_stream(const platform::audio::StreamConfig& config,
                                                                     platform::audio::OutputCallback data,
                                                                     platform::audio::ErrorCallback error) override {
            return std::make_unique<Stream>(alsa_->build_output_stream(config, std::move(data), std::move(error)),
                                            watch_);
        }

    private:
        std::unique_ptr<platform::audio::OutputDevice> alsa_;
        std::shared_ptr<WatchedOutput> watch_;
    };

    std::shared_ptr<platform::audio::Host> alsa_;
    std::shared_ptr<WatchedOutput> watch_;
};

// The null device behind the file takes periods as fast as they come: an output that kept
// rendering silence would never pause. Once silent a second it is paused, the file stays as it is
// until something is to sound, and that sound opens what is written next. How much silence is
// written before the pause depends on how soon the player thread runs, so it is not bounded here.
TEST(PlayerOverAlsa, PausesTheSilentOutputAndResumesForTheNextNote) {
    FileDevice device;
    ASSERT_NE(device.cell->get(), nullptr);
    const auto& raw = device.raw;
    const auto& cell = device.cell;

    auto watch = std::make_shared<WatchedOutput>(raw);
    auto player = std::make_shared<Player>(nullptr, cell);
    PlayerThread thread(player, std::make_shared<WatchedHost>(platform::audio::alsa_host(), watch));
    watch->after_pauses(1);  // nothing to play from the start

    struct Case {
        const char* name;
        std::function<void()> sound;
        double onset_ms;  // after the first frame written on resuming
    };
    const std::vector<Case> cases = {
        {"a key", [&] { player->press(69, KeySound::sounded); }, 0},
        {"a song",
         [&] {
             player->update([&](PlayerShared& s) {
                 const std::vector<Note> notes = {song_note(300, 69)};
                 const Score score = build_score(notes);
                 s.song_id = "song";
                 s.load_score(score, {}, score.duration_ms + 100, 0);
                 s.wait_left = s.wait_right = false;
             });
             player->toggle();
         },
         300},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        cases[i].sound();
        const auto [pauses, resumes] = watch->after_pauses(i + 2);
        ASSERT_EQ(resumes.size(), i + 1);
        EXPECT_EQ(resumes[i], pauses[i]) << "written while paused";

        const std::vector<float> written = read_floats(raw);
        std::vector<float> left;
        for (std::size_t k = pauses[i] / sizeof(float); k < pauses[i + 1] / sizeof(float); k += 2) {
            left.push_back(written[k]);
        }
        std::size_t first = 0;
        while (first < left.size() && std::abs(left[first]) < 0.05f) ++first;
        const auto onset = static_cast<std::size_t>(cases[i].onset_ms * 48);
        ASSERT_GE(first, onset);
        EXPECT_LT(first, onset + 480) << "late by more than a period";
        EXPECT_NEAR(testing::dominant_frequency(left, 48000, first + 960, 4096), 440.0, 4.4);
    }
}

}  // namespace
}  // namespace vorneth
