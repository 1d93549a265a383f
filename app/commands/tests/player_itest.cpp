// The player commands end to end: the real application state with its "player" thread, the
// stretched recording and the soundfont, on an offline audio device the test pulls periods from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/commands/player.h"
#include "app/library/songs.h"
#include "app/player/player_state.h"
#include "app/runtime/runtime.h"
#include "app/state.h"
#include "app/telemetry/settings.h"
#include "app/tests/support/command_caller.h"
#include "app/tests/support/stored_song.h"
#include "core/player/recording.h"
#include "core/tests/support/audio.h"
#include "core/tests/support/manual_polls.h"
#include "core/tests/support/soundfont.h"
#include "platform/audio/offline.h"
#include "platform/midi/scripted.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kPeriod = 441;  // 10 ms

// Polls `done` until it holds or `bound` passed; answers whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool recording_thread_running() {
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        if (testing::read_file(entry.path() / "comm") == "recording\n") return true;
    }
    return false;
}

class PlayerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new testing::TempDir;
        // Analytics on, nowhere to send: the test reads the queue.
        telemetry::publish_telemetry_state(telemetry::load_telemetry_state(shared->path(), std::nullopt));
        // The built models and demo pieces, with a one-tone piano that loads at once.
        const fs::path built = testing::build_dir() / "app" / "resources";
        fs::create_directories(resources());
        fs::create_directory_symlink(built / "models", resources() / "models");
        fs::create_directory_symlink(built / "library", resources() / "library");
        testing::make_soundfont(resources() / "soundfonts" / "salamander", kRate, {{"a4.ogg", {440.0}}});
    }
    static void TearDownTestSuite() { delete shared; }
    static fs::path resources() { return shared->path() / "resources"; }

    void SetUp() override {
        telemetry::telemetry_state()->take_queue();
        AppStateSources sources;
        sources.data_dir = data_.path();
        sources.resource_dir = resources();
        sources.audio_host = host_;
        sources.recording = make_stretched_recording;
        sources.poll_clock = polls_;
        sources.player_changed = emit_player_state;
        state_ = build_app_state(app_, std::move(sources));
        app_.manage(state_);
        app_.listen([this](std::string_view event, const std::string& payload) {
            if (event != "player:state") return;
            std::lock_guard lock(states_mutex_);
            states_.push_back({Clock::now(), nlohmann::json::parse(payload)});
        });
        polls_->step(0);  // the first poll opens the output
        ASSERT_TRUE(host_->output_playing());
    }

    testing::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto answer = caller_.call(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
        return answer;
    }
    nlohmann::json page_state() { return call("player_state").json(); }

    std::vector<float> left_side(std::size_t periods) {
        const auto interleaved = host_->pull(periods);
        std::vector<float> left;
        for (std::size_t i = 0; i < interleaved.size(); i += 2) left.push_back(interleaved[i]);
        return left;
    }

    std::size_t states_seen() {
        std::lock_guard lock(states_mutex_);
        return states_.size();
    }

    std::vector<nlohmann::json> analytics_named(const std::string& name) {
        std::vector<nlohmann::json> found;
        for (auto& event : telemetry::telemetry_state()->take_queue()) {
            if (event["event"] == name) found.push_back(std::move(event));
        }
        return found;
    }

    std::shared_ptr<const BackingTrack> track() {
        std::lock_guard lock(state_->player->shared()->mutex);
        return state_->player->shared()->data.track;
    }

    // A song whose recording is `audio` and whose one note lasts the whole recording, which
    // starts 2 s into song time.
    void store_recorded_song(const std::string& id, const fs::path& audio, std::int64_t length_ms) {
        SongNotes notes;
        notes.notes = {testing::fingered_note(2000, length_ms, 69, false)};
        notes.offset_ms = 2000;
        testing::store_song(*state_->db, testing::ready_song(id, audio.string()), notes);
    }

    static inline testing::TempDir* shared = nullptr;
    testing::TempDir data_;
    // The "player" thread polls only when a test steps it.
    std::shared_ptr<testing::ManualPolls> polls_ = std::make_shared<testing::ManualPolls>();
    std::shared_ptr<platform::audio::OfflineHost> host_ =
        std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{kRate, 2}, kPeriod);
    platform::HeadlessAppHandle app_;
    std::shared_ptr<AppState> state_;
    testing::CommandCaller caller_{[] {
                                       commands::CommandTable table;
                                       add_player_commands(table);
                                       return table;
                                   }(),
                                   [](std::function<void()> work) { runtime().post_blocking(std::move(work)); }, app_};
    std::mutex states_mutex_;
    std::vector<std::pair<Clock::time_point, nlohmann::json>> states_;
};

TEST_F(PlayerEndToEnd, ADemoSongPlaysAndItsStateStreamsOnlyWhilePlaying) {
    EXPECT_EQ(call("player_load", {{"id", "bundled-ode-to-joy"}}).text, "null");
    auto state = page_state();
    EXPECT_EQ(state["songId"], "bundled-ode-to-joy");
    EXPECT_GT(state["durationMs"].get<double>(), 5000.0);
    call("player_set_wait", {{"hand", "left"}, {"on", false}});
    call("player_set_wait", {{"hand", "right"}, {"on", false}});

    call("player_toggle");
    const auto started = states_seen();
    left_side(100);  // one second of song time
    EXPECT_NEAR(page_state()["positionMs"].get<double>(), 1000.0, 10.0);

    // The "player" thread sends the state at every poll while the song plays.
    polls_->step(16);
    EXPECT_EQ(states_seen(), started + 16);
    {
        std::lock_guard lock(states_mutex_);
        EXPECT_TRUE(states_.back().second["playing"]);
        EXPECT_EQ(states_.back().second["positionMs"], 1000.0);
    }

    // The pause sends its state, and the "player" thread once more for the changed version; then
    // nothing while the song stands.
    const auto before_pause = states_seen();
    call("player_pause");
    polls_->step(10);
    {
        std::lock_guard lock(states_mutex_);
        ASSERT_EQ(states_.size(), before_pause + 2);
        EXPECT_FALSE(states_[before_pause].second["playing"]);
        EXPECT_FALSE(states_.back().second["playing"]);
    }
    EXPECT_FALSE(page_state()["playing"]);
}

// Each start of playback is reported once, with the choices and whether a MIDI keyboard and the
// microphone are on; a stop is not reported.
TEST_F(PlayerEndToEnd, StartingPlaybackReportsPlayStartedOnce) {
    call("player_load", {{"id", "bundled-minuet-in-g"}});
    call("player_set_speed", {{"speed", 0.5}});
    call("player_set_wait", {{"hand", "right"}, {"on", false}});
    call("player_toggle");  // starts, before the live inputs are up
    call("player_toggle");  // stops: nothing to report

    // The "midi" thread over a scripted MIDI layer with one keyboard, and a microphone switched on.
    // The thread lives until the process ends, with a handle of its own that outlives the test.
    static auto* midi_app = new platform::HeadlessAppHandle;
    static auto* script = new platform::midi::ScriptedMidi;
    script->set_ports({"Keys"});
    auto [requests, received] = make_channel<midi::MidiRequest>();
    std::thread([received = std::move(received)]() mutable {
        midi::midi_thread_main(*midi_app, std::move(received), std::make_shared<Player>(nullptr, nullptr),
                               script->backend());
    }).detach();
    auto midi_hub = std::make_shared<midi::MidiHub>(std::move(requests));
    ASSERT_TRUE(eventually([&] { return !midi_hub->list_connected().empty(); }));
    app_.manage(midi_hub);
    auto mic_status = std::make_shared<mic::MicStatusCell>();
    mic_status->set(mic::MicStatus{"Built-in microphone", std::nullopt, true});
    app_.manage(std::make_shared<mic::MicHub>(mic::MicHub{make_channel<mic::MicMessage>().first, mic_status}));

    call("player_set_source", {{"source", "recording"}});
    call("player_toggle");  // starts again

    std::vector<nlohmann::json> reports;
    ASSERT_TRUE(eventually([&] {
        for (auto& event : analytics_named("play_started")) reports.push_back(std::move(event));
        return reports.size() >= 2;
    }));
    EXPECT_EQ(reports.size(), 2u);
    // Beside the common properties every event carries.
    const nlohmann::json first = {{"speed", 0.5},      {"wait_left", true}, {"wait_right", false},
                                  {"source", "piano"}, {"midi", false},     {"mic", false}};
    for (const auto& [key, value] : first.items()) EXPECT_EQ(reports[0]["properties"][key], value) << key;
    const auto& second = reports[1]["properties"];
    EXPECT_EQ(second["source"], "recording");
    EXPECT_EQ(second["midi"], true);
    EXPECT_EQ(second["mic"], true);
}

TEST_F(PlayerEndToEnd, KeysAndPreviewsSoundThroughThePiano) {
    ASSERT_TRUE(eventually([&] { return state_->player->soundfont()->get() != nullptr; }));
    EXPECT_EQ(testing::peak_of(left_side(20)), 0.0f);

    call("player_preview", {{"note", 60}});
    EXPECT_GT(testing::peak_of(left_side(20)), 0.01f);
    EXPECT_EQ(page_state()["pressed"], nlohmann::json::array());

    left_side(300);  // the preview dies away
    call("player_press", {{"note", 72}});
    EXPECT_EQ(page_state()["pressed"], nlohmann::json({72}));
    EXPECT_GT(testing::peak_of(left_side(20)), 0.01f);
    call("player_release", {{"note", 72}});
    EXPECT_EQ(page_state()["pressed"], nlohmann::json::array());
}

TEST_F(PlayerEndToEnd, LoadingTwoSongsInQuickSuccessionInstallsOnlyTheSecondsRecording) {
    const fs::path first = data_ / "first.flac";
    const fs::path second = data_ / "second.wav";
    testing::make_tone(first, 440, 48000, 2, 20, {"-c:a", "flac"});
    testing::make_tone(second, 880, 22050, 1, 1, {"-c:a", "pcm_s16le"});
    store_recorded_song("first", first, 20000);
    store_recorded_song("second", second, 1000);

    call("player_load", {{"id", "first"}});
    call("player_load", {{"id", "second"}});
    ASSERT_TRUE(eventually([&] { return track() != nullptr && !recording_thread_running(); }));
    EXPECT_EQ(track()->rate, 22050u);
    EXPECT_EQ(track()->left.size(), 22050u);
    EXPECT_EQ(page_state()["songId"], "second");
}

TEST_F(PlayerEndToEnd, ARecordingPlaysAtHalfSpeedWithItsPitchKept) {
    const fs::path audio = data_ / "tone.wav";
    testing::make_tone(audio, 440, 48000, 2, 8, {"-c:a", "pcm_s16le"});
    store_recorded_song("tone", audio, 8000);
    call("player_load", {{"id", "tone"}});
    call("player_set_source", {{"source", "recording"}});
    call("player_set_speed", {{"speed", 0.5}});
    call("player_set_wait", {{"hand", "right"}, {"on", false}});
    ASSERT_TRUE(eventually([&] { return track() != nullptr; }));

    call("player_seek", {{"ms", 3000}});
    call("player_toggle");
    const auto played = left_side(200);  // two seconds of device time: one of song time
    EXPECT_NEAR(page_state()["positionMs"].get<double>(), 4000.0, 10.0);
    EXPECT_GT(testing::peak_of(played), 0.1f);
    EXPECT_NEAR(testing::dominant_frequency(played, kRate, played.size() / 2), 440.0, 4.0);
}

}  // namespace
}  // namespace vorneth
