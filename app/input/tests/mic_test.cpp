/*
 * Checks the microphone from the capture callback up to the running thread. The first tests feed
 * packets straight into the callback, the ring and the onset rule, with fixed times and no thread.
 * The fixture then runs the real thread against an offline audio host: a test switches the hub on,
 * feeds packets to the host, and learns what happened from the announced events and the status
 * snapshot. The thread works on its own time, so a test waits for an event before it reads the
 * status that goes with it.
 */
#include "app/input/mic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/input/capture.h"
#include "core/player/score.h"
#include "platform/audio/offline.h"
#include "transcribe/tests/model_files.h"

namespace vorneth::mic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<Player> make_player() { return std::make_shared<Player>(nullptr, std::make_shared<SoundfontCell>()); }

// The capture callback with a ring that holds everything it is given.
struct Capture {
    // Room for 4,194,304 samples. The longest test here yields about 160,000, so a sample that
    // goes missing was lost in conversion and not pushed out of the ring.
    explicit Capture(std::uint32_t rate, std::uint16_t channels = 1)
        : ring(std::make_shared<SampleRing>(1 << 22)), state(ring, rate, channels) {}
    // Empties the ring, so each call shows only what was converted since the call before.
    std::vector<float> taken() {
        std::vector<float> out;
        ring->take(out);
        return out;
    }
    // Declared before `state`, whose construction uses it: members are initialised in the order of
    // declaration.
    std::shared_ptr<SampleRing> ring;
    CaptureState state;
};

// Conversion works on blocks of 1024 frames. Two packets make 960 and give nothing. Later 416 +
// 607 = 1023 still gives nothing, and the single frame after that completes the block.
TEST(Capture, PacketsOf480FramesAt48kHzConvertOnTheThirdPacket) {
    Capture capture(48000);
    const std::vector<float> packet(480, 0.25f);
    capture.state.on_packet(packet);
    capture.state.on_packet(packet);
    EXPECT_TRUE(capture.taken().empty());
    capture.state.on_packet(packet);  // 1440 frames: one block converted, 416 pending
    EXPECT_FALSE(capture.taken().empty());
    capture.state.on_packet(std::vector<float>(1024 - 416 - 1, 0.25f));
    EXPECT_TRUE(capture.taken().empty());
    capture.state.on_packet(std::vector<float>(1, 0.25f));
    EXPECT_FALSE(capture.taken().empty());
}

// 1 and -1 cancel exactly, so the test can ask for exact zeros instead of a tolerance. The check
// for an empty result comes first, since the loop would pass on no samples at all.
TEST(Capture, OppositeStereoChannelsMixToSilence) {
    Capture capture(16000, 2);
    std::vector<float> packet;
    for (int i = 0; i < 4096; ++i) packet.insert(packet.end(), {1.0f, -1.0f});
    capture.state.on_packet(packet);
    const auto samples = capture.taken();
    ASSERT_FALSE(samples.empty());
    for (float s : samples) ASSERT_EQ(s, 0.0f);
}

TEST(Capture, OutputFollowsTheRateRatio) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
    };
    // Every case lasts 10 s and so expects 160,000 samples: 441 frames times 1000 packets at 44.1
    // kHz, for instance, is 441,000 * 16000 / 44100. The 1% allowance, 1600 samples, covers what
    // is still pending at the end.
    for (const auto c : {Case{48000, 2}, Case{44100, 1}, Case{16000, 1}, Case{8000, 1}}) {
        SCOPED_TRACE(c.rate);
        Capture capture(c.rate, c.channels);
        const std::size_t frames_per_packet = c.rate / 100;
        const std::size_t packets = 1000;  // 10 s
        std::vector<float> packet(frames_per_packet * c.channels);
        // Runs on across packets, so the sine has no jump at a packet's edge.
        std::size_t t = 0;
        for (std::size_t p = 0; p < packets; ++p) {
            for (std::size_t f = 0; f < frames_per_packet; ++f, ++t)
                for (std::size_t ch = 0; ch < c.channels; ++ch)
                    packet[f * c.channels + ch] = 0.5f * std::sin(2 * M_PI * 440.0 * t / c.rate);
            capture.state.on_packet(packet);
        }
        const double expected = static_cast<double>(packets * frames_per_packet) * 16000 / c.rate;
        EXPECT_NEAR(capture.taken().size(), expected, expected * 0.01);
        EXPECT_EQ(capture.state.dropped(), 0u);
    }
}

TEST(SampleRing, KeepsTheNewestWhenFull) {
    SampleRing ring(5);
    const std::vector<float> first = {1, 2, 3, 4};
    EXPECT_EQ(ring.push(first), 0u);
    // Only one slot is free for three samples, so 1 and 2 go. The new samples are written to slots
    // 4, 0 and 1, which also tests reading across the wrap.
    const std::vector<float> second = {5, 6, 7};
    EXPECT_EQ(ring.push(second), 2u);
    std::vector<float> out;
    ring.take(out);
    EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 6, 7}));
    // More than the ring holds: the first three of the new samples are skipped before anything is
    // written, and they count as dropped too.
    const std::vector<float> longer = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ring.push(longer), 3u);
    ring.take(out);
    EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7, 8}));
    // A second take finds nothing and still clears what `out` held from the first.
    ring.take(out);
    EXPECT_TRUE(out.empty());
}

// A player playing a loaded song, or paused.
std::shared_ptr<Player> player_with(bool playing, PlaybackSource source, bool waiting) {
    // The flags are set after load_score, so whatever loading does to them does not last. A
    // `waiting_right` of 0 is a value and not "none": the cases that set it expect a waiting hand.
    auto player = make_player();
    player->update([&](PlayerShared& s) {
        const Score score = build_score(std::vector<Note>{Note{1000, 500, 60, false, 80, 0, false}});
        s.load_score(score, {}, score.duration_ms, 0);
        s.playing = playing;
        s.source = source;
        if (waiting) s.waiting_right = 0;
    });
    return player;
}

TEST(Onset, Rules) {
    // accept_onset is told the time, so ages are exact and nothing sleeps. Starting at 10 s leaves
    // room to place a strike before it.
    const auto t0 = std::chrono::steady_clock::time_point(10s);
    struct Case {
        const char* what;
        bool playing;
        PlaybackSource source;
        bool waiting;
        std::optional<std::chrono::milliseconds> struck_before;
        bool accepted;
    };
    // A paused player or a waiting hand accepts the onset whatever else holds. Otherwise it is
    // refused while the recording plays, or when the same key was struck less than 0.4 s before.
    // 390 ms and 400 ms pin the limit from both sides: exactly 0.4 s is already accepted.
    const std::vector<Case> cases = {
        {"paused: accepted", false, PlaybackSource::piano, false, std::nullopt, true},
        {"playing the piano: accepted", true, PlaybackSource::piano, false, std::nullopt, true},
        {"the recording plays: ignored", true, PlaybackSource::recording, false, std::nullopt, false},
        {"the recording, a hand waits: accepted", true, PlaybackSource::recording, true, std::nullopt, true},
        {"struck 0.39 s ago: ignored", true, PlaybackSource::piano, false, 390ms, false},
        {"struck 0.4 s ago: accepted", true, PlaybackSource::piano, false, 400ms, true},
        {"struck 0.1 s ago while waiting: accepted", true, PlaybackSource::piano, true, 100ms, true},
        {"struck 0.1 s ago while paused: accepted", false, PlaybackSource::piano, false, 100ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto player = player_with(c.playing, c.source, c.waiting);
        if (c.struck_before) player->update([&](PlayerShared& s) { s.key_struck_at[64] = t0 - *c.struck_before; });
        // Read after the setup's own updates, which could raise it too. An accepted onset must
        // then add exactly one, and a refused one must leave the version alone.
        const auto version = player->shared()->data.version;
        EXPECT_EQ(accept_onset(*player, 64, t0), c.accepted);
        const auto& heard = player->shared()->data.onsets;
        EXPECT_EQ(heard.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(player->shared()->data.version, version + (c.accepted ? 1 : 0));
    }
}

TEST(Onset, HeardNotesExpireAfterTwoSecondsAndEachPitchIsKeptOnce) {
    auto player = player_with(false, PlaybackSource::piano, false);
    const auto t0 = std::chrono::steady_clock::time_point(10s);
    accept_onset(*player, 60, t0);
    accept_onset(*player, 62, t0 + 100ms);
    accept_onset(*player, 60, t0 + 500ms);  // replaces the first 60
    using Heard = std::vector<std::pair<std::uint8_t, MonotonicInstant>>;
    // The repeated 60 moves behind 62 instead of keeping its old place, so the list stays ordered
    // by the time last heard.
    EXPECT_EQ(player->shared()->data.onsets, (Heard{{62, t0 + 100ms}, {60, t0 + 500ms}}));
    accept_onset(*player, 64, t0 + 2100ms);  // 62 is 2 s old: dropped; 60 is 1.6 s old: kept
    EXPECT_EQ(player->shared()->data.onsets, (Heard{{60, t0 + 500ms}, {64, t0 + 2100ms}}));
    EXPECT_FALSE(accept_onset(*player, 130, t0 + 2200ms));  // outside the piano
    // One below the lowest key of an 88-key piano, which is 21.
    EXPECT_FALSE(accept_onset(*player, 20, t0 + 2200ms));
}

// The "mic" thread with the offline audio host and the planted streaming model (key classes read
// from each chunk's first 88 samples).
class MicThread : public ::testing::Test {
protected:
    // The model files are made once and shared by all tests of the fixture, hence the static
    // pointer: each test gets a fixture object of its own.
    static void SetUpTestSuite() {
        models = new testing::TempDir;
        vorneth::testing::make_model(
            {"streaming", (models->path() / "online_amt_streaming.onnx").string(), "--variant", "ok"});
    }
    static void TearDownTestSuite() { delete models; }

    // Has to run before a test uses the hub, because it gives the hub the sender whose receiver
    // the thread reads. Flags a test wants in force from the first block are set before this call.
    void start(std::filesystem::path models_dir = models->path()) {
        auto [sender, receiver] = make_channel<MicMessage>();
        hub = MicHub{sender, status};
        MicEnvironment environment{host};
        auto real = real_streaming_model();
        environment.model.open = real.open;
        // Runs on the microphone's thread while the test reads the counter and sets the flags from
        // its own, so all three are atomic. The real model still does the work unless a failure is
        // asked for.
        environment.model.step = [this, real](StreamingState& state, std::span<const float> block) {
            // Counted before the step can fail, so it is the audio handed to the model and not the
            // audio it got through.
            heard_samples += block.size();
            if (step_fails.load()) {
                try {
                    throw Error("input shape [1, 3]");
                } catch (...) {
                    // Wraps the inner error in a second message. The test then sees that only the
                    // outer one, "run streaming model", reaches the status.
                    throw_with_context("run streaming model");
                }
            }
            auto events = real.step(state, block);
            // The exchange clears the flag as it reads it, so one request adds the two onsets to
            // one step only, after the model's own events.
            if (hear_chord.exchange(false))
                events.insert(events.end(), {{StreamEvent::onset, 60}, {StreamEvent::onset, 64}});
            return events;
        };
        thread = std::thread([this, receiver = std::move(receiver), sender, environment, models_dir]() mutable {
            mic_thread_main(app, std::move(receiver), std::move(sender), models_dir, player, status,
                            std::move(environment));
        });
    }
    // The thread keeps its own sender and lives on: it is left off, so it never touches this
    // fixture's members again.
    void TearDown() override {
        // A test that never called start has no thread to switch off.
        if (!thread.joinable()) return;
        // A switch-off always announces "mic", after whatever was queued before it.
        const auto events = mic_events();
        // The count was taken before this is sent. Taken afterwards, it could already include the
        // announcement, and the loop would wait its full 10 s for another.
        hub.set_on(false);
        for (int i = 0; i < 2000 && mic_events() == events; ++i) std::this_thread::sleep_for(5ms);
        // A join would not return, and destroying a std::thread that is still joinable ends the
        // process.
        thread.detach();
    }

    // Compares the whole payload, so an event that names other domains as well is not counted.
    std::size_t mic_events() const {
        std::size_t count = 0;
        for (const auto& e : app.emitted())
            if (e.payload_json == R"({"domains":["mic"]})") ++count;
        return count;
    }
    // Waits for the n-th "mic" invalidation.
    void wait_for_mic_events(std::size_t n) {
        // Polls for up to 10 s. `n` is the total since the test began and not since the last wait,
        // which is why callers pass 1, then 2, then 3.
        for (int i = 0; i < 2000 && mic_events() < n; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_GE(mic_events(), n) << "no mic event";
    }

    static testing::TempDir* models;
    platform::HeadlessAppHandle app;
    // Stereo at 48 kHz: feeds are interleaved with two values per frame, so 480 * 2 values make 10
    // ms.
    std::shared_ptr<platform::audio::OfflineHost> host =
        std::make_shared<platform::audio::OfflineHost>(platform::audio::StreamConfig{48000, 2}, 480);
    // The hub and the thread are given the same cell, so a snapshot can show what the thread has
    // set.
    std::shared_ptr<MicStatusCell> status = std::make_shared<MicStatusCell>();
    std::shared_ptr<Player> player = make_player();
    MicHub hub;
    std::thread thread;
    std::atomic<std::size_t> heard_samples{0};
    std::atomic<bool> hear_chord{false};
    std::atomic<bool> step_fails{false};
};
testing::TempDir* MicThread::models = nullptr;

TEST_F(MicThread, WithoutACaptureDeviceTheMicStaysOffWithItsReason) {
    host->set_present(false);
    start();
    hub.set_on(true);
    wait_for_mic_events(1);
    EXPECT_EQ(mic_status_json(hub.snapshot()).dump(), R"({"on":false,"device":null,"error":"No microphone found"})");
    // The microphone is off already, yet switching it off still clears the error and announces the
    // change.
    hub.set_on(false);
    wait_for_mic_events(2);
    EXPECT_EQ(mic_status_json(hub.snapshot()).dump(), R"({"on":false,"device":null,"error":null})");
}

TEST_F(MicThread, WithoutTheStreamingModelTheMicStaysOffNamingTheFile) {
    testing::TempDir no_models;
    start(no_models.path());
    hub.set_on(true);
    wait_for_mic_events(1);
    const std::string model = (no_models.path() / "online_amt_streaming.onnx").string();
    const MicStatus status = hub.snapshot();
    EXPECT_FALSE(status.on);
    EXPECT_FALSE(status.device);
    // The path stands twice: once as the prefix and once inside the message for the missing file.
    EXPECT_EQ(status.error, model + ": File at `" + model + "` does not exist");
    EXPECT_FALSE(host->feed(std::vector<float>(480 * 2, 0.0f))) << "no capture stream was opened";
}

// The text is the model's own message, without its causes; the microphone stays off until the
// learner switches it on again, and then listens afresh.
TEST_F(MicThread, AFailingModelStepTurnsItOffWithTheStepsText) {
    step_fails = true;
    start();
    hub.set_on(true);
    wait_for_mic_events(1);
    ASSERT_TRUE(hub.snapshot().on);
    // 4800 frames, a tenth of a second. It has to fill at least one model block, because the
    // failure comes from a step and not from the capture.
    ASSERT_TRUE(host->feed(std::vector<float>(480 * 2 * 10, 0.1f)));
    wait_for_mic_events(2);
    EXPECT_EQ(mic_status_json(hub.snapshot()).dump(), R"({"on":false,"device":null,"error":"run streaming model"})");
    EXPECT_FALSE(host->feed(std::vector<float>(480 * 2, 0.1f))) << "the capture stream is closed";

    step_fails = false;
    // Without the injected failure the same thread starts again, and the old error must be gone
    // from the status.
    hub.set_on(true);
    wait_for_mic_events(3);
    EXPECT_TRUE(hub.snapshot().on);
    EXPECT_EQ(hub.snapshot().error, std::nullopt);
}

TEST_F(MicThread, ListensAtTheRightRatioAndAStreamErrorTurnsItOff) {
    start();
    hub.set_on(true);
    hub.set_on(true);  // already on: nothing more
    wait_for_mic_events(1);
    ASSERT_TRUE(hub.snapshot().on) << mic_status_json(hub.snapshot()).dump();
    ASSERT_TRUE(hub.snapshot().device);

    const std::size_t packets = 500;  // 5 s at 48 kHz in 10 ms packets
    // 240,000 frames should reach the model as 80,000 samples. The wait below ends at 79,200, and
    // the check allows 800 either way for audio still held back.
    for (std::size_t i = 0; i < packets; ++i) ASSERT_TRUE(host->feed(std::vector<float>(480 * 2, 0.0f)));
    const double expected = packets * 480.0 * 16000 / 48000;
    for (int i = 0; i < 2000 && heard_samples.load() < expected * 0.99; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_NEAR(static_cast<double>(heard_samples.load()), expected, expected * 0.01);

    // The error goes through the same channel as the hub's commands, so the thread handles it as
    // one more message.
    auto sender = hub.commands;
    sender.send(StreamError{"The requested device is no longer available."});
    // The second event has to be the stream error's. Had the repeated set_on announced one too,
    // this wait could end too early and the status would still say on.
    wait_for_mic_events(2);
    EXPECT_EQ(mic_status_json(hub.snapshot()).dump(),
              R"({"on":false,"device":null,"error":"The requested device is no longer available."})");
}

TEST_F(MicThread, HearingTheWaitedChordLetsTheSongGoOn) {
    // Brings the song to a stop before the microphone starts. The first two notes are both at 0,
    // so a clock step of 480 frames, 10 ms, is enough to reach their chord and wait there.
    player->update([](PlayerShared& s) {
        const Score score =
            build_score(std::vector<Note>{Note{0, 500, 60, false, 80, 0, false}, Note{0, 500, 64, false, 80, 0, false},
                                          Note{1000, 500, 67, false, 80, 0, false}});
        s.load_score(score, {}, score.duration_ms, 0);
        s.wait_right = true;
        s.playing = true;
        std::vector<ScheduledNote> pending;
        s.step_clock(480, 48000, pending);  // stops at the first chord
    });
    ASSERT_TRUE(player->state().waiting_right);
    // Set before any audio flows, so the first model step reports the chord. A waiting hand lets
    // the onsets through although the song is playing.
    hear_chord = true;
    start();
    hub.set_on(true);
    wait_for_mic_events(1);
    ASSERT_TRUE(hub.snapshot().on);

    // Any sound now: the planted model hears the waited chord, 60 and 64, struck.
    ASSERT_TRUE(host->feed(std::vector<float>(48000 * 2, 0.1f)));
    for (int i = 0; i < 2000 && player->state().waiting_right; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(player->state().waiting_right);
    // The wait must end because the chord was heard, with the song still playing and not paused.
    EXPECT_TRUE(player->state().playing);
}

}  // namespace
}  // namespace vorneth::mic
