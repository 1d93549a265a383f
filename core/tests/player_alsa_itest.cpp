#include <gtest/gtest.h>

#include <chrono>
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

// ALSA's "default" device is the `file` plugin in front of a null device: what the player
// thread plays through the real ALSA path lands in a file of raw float samples. The null device
// takes periods as fast as they come, so a song plays in a fraction of its length.
TEST(PlayerOverAlsa, PlaysASongIntoTheFileDevice) {
    TempDir dir;
    const auto raw = dir / "out.raw";
    testing::write_file(dir / "asoundrc", "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" +
                                              raw.string() + "\"\n  format \"raw\"\n}\n");
    setenv("ALSA_CONFIG_PATH", (dir / "asoundrc").c_str(), 1);
    testing::make_soundfont(dir / "piano", 48000, {testing::ToneRegion{"a.ogg", {440, 440}, 0.5, 4.0, 69}});
    auto cell = std::make_shared<SoundfontCell>();
    start_soundfont_thread(dir / "piano", cell).join();
    ASSERT_NE(cell->get(), nullptr);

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

}  // namespace
}  // namespace vorneth
