#include "core/player/recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/player/engine.h"
#include "core/tests/support/audio.h"
#include "platform/audio/offline.h"

namespace vorneth {
namespace {

using namespace std::chrono_literals;
using platform::audio::OfflineHost;
using platform::audio::StreamConfig;
using testing::TempDir;

constexpr std::size_t kPeriod = 480;

// A recording of silence with one 200 ms, 1 kHz burst at half scale starting at `burst_s`.
std::filesystem::path make_burst(const TempDir& dir, const std::string& name, int rate, int channels, double burst_s,
                                 double total_s) {
    const auto path = dir / name;
    const int code = testing::run_program({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                           "-b", "16", path.string(), "synth", "0.2", "sine", "1000", "vol", "0.5",
                                           "pad", std::to_string(burst_s), std::to_string(total_s - burst_s - 0.2)});
    EXPECT_EQ(code, 0) << "sox failed for " << path;
    return path;
}

// A player with the stretched recording, on an offline device, and a song of `duration_ms`
// whose notes never wait.
class RecordingPlayback : public ::testing::Test {
protected:
    void start(std::uint32_t device_rate) {
        rate_ = device_rate;
        player_ = std::make_shared<Player>(nullptr, std::make_shared<SoundfontCell>(), make_stretched_recording);
        host_ = std::make_shared<OfflineHost>(StreamConfig{device_rate, 2}, kPeriod);
        thread_.emplace(player_, host_);
        for (int i = 0; i < 400 && !host_->output_playing(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(host_->output_playing());
    }

    void load_song(const std::string& id, double offset_ms, double duration_ms = 120000) {
        Note note;
        note.time = 0;
        note.duration = static_cast<std::int64_t>(duration_ms);
        note.note = 60;
        const Score score = build_score(std::vector<Note>{note});
        player_->update([&](PlayerShared& s) {
            s.song_id = id;
            s.track.reset();
            s.load_score(score, {}, score.duration_ms, offset_ms);
            s.seek_to(0);
            s.wait_left = false;
            s.wait_right = false;
            s.source = PlaybackSource::recording;
            ++s.seek_count;
        });
    }

    // Plays `seconds` from song position `from_ms` at `speed`; returns both sides.
    std::pair<std::vector<float>, std::vector<float>> play(double from_ms, double speed, double seconds) {
        player_->set_speed(speed);
        player_->seek(from_ms);
        player_->toggle();
        auto sides = pull(seconds);
        player_->pause();
        return sides;
    }

    // Renders whole periods covering `seconds` and appends them to `sides`.
    std::pair<std::vector<float>, std::vector<float>> pull(double seconds) {
        const auto periods = static_cast<std::size_t>(std::lround(seconds * rate_ / kPeriod));
        const std::vector<float> interleaved = host_->pull(periods);
        std::pair<std::vector<float>, std::vector<float>> sides;
        for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
            sides.first.push_back(interleaved[i]);
            sides.second.push_back(interleaved[i + 1]);
        }
        return sides;
    }

    struct Counters {
        std::uint64_t version;
        std::uint64_t seeks;
    };
    Counters counters() const {
        std::lock_guard lock(player_->shared()->mutex);
        return {player_->shared()->data.version, player_->shared()->data.seek_count};
    }

    std::size_t track_frames() const {
        std::lock_guard lock(player_->shared()->mutex);
        const auto& track = player_->shared()->data.track;
        return track ? track->left.size() : 0;
    }

    TempDir dir_;
    std::uint32_t rate_ = 0;
    std::shared_ptr<Player> player_;
    std::shared_ptr<OfflineHost> host_;
    std::optional<PlayerThread> thread_;
};

// Seconds from the start of `x` to the first and past the last frame whose 5 ms RMS exceeds
// `level`.
std::pair<double, double> loud_span(const std::vector<float>& x, double rate, double level) {
    const auto window = static_cast<std::size_t>(0.005 * rate);
    double power = 0.0;
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        power += x[i] * x[i];
        if (i >= window) power -= x[i - window] * x[i - window];
        if (std::sqrt(std::max(0.0, power / static_cast<double>(window))) <= level) continue;
        if (!first) first = i - window / 2;
        last = i - window / 2;
    }
    return {first.value_or(x.size()) / rate, last / rate};
}

struct BurstCase {
    const char* name;
    int recording_rate;
    int recording_channels;
    std::uint32_t device_rate;
    double offset_ms;  // song time of the recording's first sample
    double burst_s;    // in the recording
    double seek_ms;    // song position playback starts from
    double speed;
};

class BurstTimingTest : public RecordingPlayback, public ::testing::WithParamInterface<BurstCase> {};

// The burst plays where the song clock says, as long as the speed says, at its own pitch, on both
// sides.
TEST_P(BurstTimingTest, BurstFollowsTheSongClock) {
    const BurstCase c = GetParam();
    start(c.device_rate);
    const auto path = make_burst(dir_, "rec.flac", c.recording_rate, c.recording_channels, c.burst_s, c.burst_s + 3.0);
    load_song("song", c.offset_ms);
    load_recording(*player_, path, "song");
    ASSERT_GT(track_frames(), 0u);

    const double burst_song_ms = c.offset_ms + c.burst_s * 1000.0;
    const double seconds = ((burst_song_ms - c.seek_ms) / 1000.0 + 0.2) / c.speed + 0.5;
    const auto [left, right] = play(c.seek_ms, c.speed, seconds);

    // Wall-clock seconds after the seek at which the burst should start, and how long it lasts.
    const double expected_on = (burst_song_ms - c.seek_ms) / 1000.0 / c.speed;
    const double expected_length = 0.2 / c.speed;
    for (const auto* side : {&left, &right}) {
        const auto [on, off] = loud_span(*side, rate_, 0.5 * 0.5 / std::sqrt(2.0));
        EXPECT_NEAR(on, expected_on, 0.005);
        EXPECT_NEAR(off - on, expected_length, 0.02 + 0.01 / c.speed);
        const auto middle = static_cast<std::size_t>((expected_on + expected_length / 2) * rate_) - 2048;
        EXPECT_NEAR(testing::dominant_frequency(*side, rate_, middle, 4096), 1000.0, 5.0);
    }
    // Before the song reaches the recording's first sample, nothing plays.
    const double silent_s = std::max(0.0, (c.offset_ms - c.seek_ms) / 1000.0 / c.speed);
    const auto silent_frames = static_cast<std::size_t>(silent_s * rate_);
    EXPECT_EQ(testing::peak_of(std::span<const float>(left).first(silent_frames)), 0.0f);

    float difference = 0.0f;
    for (std::size_t i = 0; i < left.size(); ++i) difference = std::max(difference, std::abs(left[i] - right[i]));
    EXPECT_LT(difference, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BurstTimingTest,
    ::testing::Values(BurstCase{"after_a_seek", 48000, 2, 48000, 2000, 3.0, 3500, 1.0},
                      BurstCase{"half_speed", 48000, 2, 48000, 2000, 3.0, 3500, 0.5},
                      BurstCase{"double_speed", 48000, 2, 48000, 2000, 3.0, 2500, 2.0},
                      BurstCase{"mono", 48000, 1, 48000, 2000, 3.0, 3500, 1.0},
                      BurstCase{"recording_44k_on_48k_device", 44100, 2, 48000, 2000, 3.0, 3500, 1.0},
                      BurstCase{"recording_44k_at_half_speed", 44100, 1, 48000, 2000, 3.0, 4000, 0.5},
                      BurstCase{"recording_starts_after_the_lead_in", 48000, 2, 48000, 1500, 0.3, 1000, 1.0},
                      BurstCase{"seek_past_a_minute", 48000, 2, 48000, 2000, 60.5, 62000, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Pausing and resuming carry on with the engine's state; the burst still lands where the clock
// says. A speed change does not realign either: only the input fed per period changes.
TEST_F(RecordingPlayback, PauseAndSpeedChangesDoNotRealign) {
    start(48000);
    const auto path = make_burst(dir_, "rec.flac", 48000, 2, 3.0, 6.0);
    load_song("song", 2000);
    load_recording(*player_, path, "song");

    player_->seek(4500);
    player_->toggle();
    const Counters before = counters();
    auto [left, right] = pull(0.2);
    player_->pause();
    pull(0.3);  // paused: the clock and the recording stand still
    player_->toggle();
    const auto [resumed, resumed_right] = pull(0.6);
    left.insert(left.end(), resumed.begin(), resumed.end());
    EXPECT_EQ(counters().seeks, before.seeks);
    // The burst starts 500 ms of song time after 4500.
    EXPECT_NEAR(loud_span(left, rate_, 0.177).first, 0.5, 0.005);

    player_->seek(4000);
    const auto [head, head_right] = pull(0.25);
    player_->set_speed(0.5);
    const auto [tail, tail_right] = pull(1.8);
    player_->pause();
    std::vector<float> slowed = head;
    slowed.insert(slowed.end(), tail.begin(), tail.end());
    EXPECT_EQ(counters().seeks, before.seeks + 1);
    // 250 ms at full speed, then the remaining 750 ms of song at half speed: 1.75 s. The engine
    // keeps the lead it was aligned with at full speed, so the burst comes early by the output
    // latency times the change of speed, in wall-clock time at the new speed.
    const double lead_s = 2880.0 * (1.0 - 0.5) / 48000.0 / 0.5;
    EXPECT_NEAR(loud_span(slowed, rate_, 0.177).first, 0.25 + 0.75 / 0.5 - lead_s, 0.01);
}

TEST_F(RecordingPlayback, PianoSourceKeepsTheRecordingSilent) {
    start(48000);
    const auto path = make_burst(dir_, "rec.wav", 48000, 2, 0.0, 2.0);
    load_song("song", 0);
    load_recording(*player_, path, "song");
    player_->set_source(PlaybackSource::piano);
    const auto [left, right] = play(0, 1.0, 0.5);
    EXPECT_EQ(testing::peak_of(left), 0.0f);
}

TEST_F(RecordingPlayback, UndecodableFileLeavesTheSongWithoutATrack) {
    start(48000);
    testing::write_file(dir_ / "broken.mp3", "not audio at all");
    load_song("song", 0);
    const auto version = counters().version;
    load_recording(*player_, dir_ / "broken.mp3", "song");
    EXPECT_EQ(track_frames(), 0u);
    EXPECT_EQ(counters().version, version);  // the player is not touched
    const auto [left, right] = play(0, 1.0, 0.3);
    EXPECT_EQ(testing::peak_of(left), 0.0f);
}

bool recording_thread_running() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        if (testing::read_file(entry.path() / "comm") == "recording\n") return true;
    }
    return false;
}

// Loading song A, then song B before A's recording is decoded: only B's recording is installed.
TEST_F(RecordingPlayback, OnlyTheLoadedSongsRecordingIsInstalled) {
    start(48000);
    const auto long_a = make_burst(dir_, "a.flac", 48000, 2, 1.0, 30.0);
    const auto short_b = make_burst(dir_, "b.flac", 48000, 2, 0.5, 2.0);

    load_song("A", 0);
    const Counters before = counters();
    start_recording_load(player_, long_a, "A");
    load_song("B", 0);
    start_recording_load(player_, short_b, "B");

    // The load of B and both recording loads publish once each, whichever finishes first; the
    // counts are read once both loads have ended.
    for (int i = 0; i < 1000 && (counters().version < before.version + 3 || recording_thread_running()); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(recording_thread_running());
    EXPECT_EQ(counters().version, before.version + 3);
    EXPECT_EQ(counters().seeks, before.seeks + 2);  // B's load and B's recording; A's was discarded
    EXPECT_EQ(track_frames(), 96000u);
}

}  // namespace
}  // namespace vorneth
