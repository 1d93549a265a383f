/*
 * Checks the render path at three depths: sampler and effect functions on hand-made data, the
 * whole player on an offline device, and `render_audio` called directly. In the player tests,
 * `load` writes a song into the shared state, `toggle` starts it, and `host_->pull(n)` returns n
 * periods of interleaved samples, so song time is counted in 10 ms periods and not in wall-clock
 * time. The order is `start`, `load`, `toggle`, `pull`; a test that builds several players resets
 * `thread_` between them. The last test follows who releases a replaced recording, and on which
 * thread.
 */
#include "core/player/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/player/engine.h"
#include "core/player/fx.h"
#include "core/player/recording.h"
#include "core/player/sampler.h"
#include "core/tests/support/audio.h"
#include "core/tests/support/soundfont.h"
#include "platform/audio/offline.h"

namespace vorneth {
namespace {

using platform::audio::OfflineHost;
using platform::audio::StreamConfig;
using testing::TempDir;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kPeriod = 480;  // 10 ms

// Sample i holds i on the left and -i on the right, so a value read back tells the position it
// came from and swapped sides show up as a wrong sign. Values wrap past 32767, which doesn't
// matter to the voice-stealing test, the one caller asking for more frames, because it reads no
// audio.
std::shared_ptr<const SampleData> ramp_sample(std::size_t frames) {
    std::vector<std::int16_t> left, right;
    for (std::size_t i = 0; i < frames; ++i) {
        left.push_back(static_cast<std::int16_t>(i));
        right.push_back(static_cast<std::int16_t>(-static_cast<int>(i)));
    }
    return owned_sample(std::move(left), std::move(right));
}

TEST(Sampler, PicksTheNearestVelocityLayerAndTransposes) {
    auto sample = ramp_sample(4);
    const std::vector<RegionSample> regions = {
        {sample, 62, 58, 64, 0, 63},
        {sample, 62, 58, 64, 64, 127},
        {sample, 62, 58, 64, 64, 127},  // an equal distance never replaces the earlier region
        {sample, 72, 70, 80, 0, 127},
    };
    // Key 60 lies two semitones below the root 62, so the ratio is 2^(-2/12) = 0.8909. Velocity 20
    // selects the 0 to 63 layer and gives a gain of 0.73 × (20/127)² + 0.27, about 0.288.
    const auto soft = pick_region(regions, 60, 20);
    ASSERT_TRUE(soft);
    EXPECT_NEAR(soft->ratio, 0.8909, 1e-4);
    EXPECT_NEAR(soft->gain, 0.73f * (20.0f / 127) * (20.0f / 127) + 0.27f, 1e-6);
    const auto loud = pick_region(regions, 64, 127);
    ASSERT_TRUE(loud);
    EXPECT_NEAR(loud->ratio, std::exp2(2.0 / 12), 1e-9);
    EXPECT_NEAR(loud->gain, 1.0f, 1e-6);
    // Velocity 0 still sounds: the squared term vanishes and the floor of 0.27 remains. The float
    // literal is the nearest value the single-precision sum may give.
    EXPECT_NEAR(pick_region(regions, 75, 0)->gain, 0.26999998f, 1e-7);
    // Key 65 falls in the gap between the ranges 58 to 64 and 70 to 80. Velocity may fall back to
    // the nearest layer, but a key outside the ranges yields no pick.
    EXPECT_FALSE(pick_region(regions, 65, 64));
    EXPECT_FALSE(pick_region(regions, 200, 64));
}

TEST(Sampler, ReadsInterpolatedFramesAndSilenceOutside) {
    const auto sample = ramp_sample(4);
    // Position 1.25 lies a quarter of the way from frame 1 to frame 2, so the ramp gives 1.25
    // before scaling by 1/32767.
    const auto [l, r] = read_sample_frame(*sample, 1.25);
    EXPECT_FLOAT_EQ(l, 1.25f / 32767);
    EXPECT_FLOAT_EQ(r, -1.25f / 32767);
    // Position 3.0 is the last of four frames and already counts as outside, because interpolation
    // needs a following frame. NaN has to end up as silence too, not as an index.
    for (double x : {-0.5, 3.0, 10.0, std::nan("")}) {
        EXPECT_EQ(read_sample_frame(*sample, x), (std::pair<float, float>{0, 0})) << x;
    }
}

TEST(Sampler, The65thVoiceStealsTheOldest) {
    const RegionPick pick{ramp_sample(100000), 1.0, 1.0f};
    std::vector<Voice> voices;
    for (int i = 0; i < 64; ++i) start_voice(voices, pick, kRate, kRate, 100, 0);
    // Voices 10 and 40 tie as the oldest at 5000 frames; the others have an age equal to their
    // index, at most 63.
    for (int i = 0; i < 64; ++i) voices[i].elapsed = i == 10 || i == 40 ? 5000 : i;
    voices[63].gain = 0.5f;  // the last voice, which moves into the stolen place
    // With 64 voices sounding, this start removes voice 40 by moving the last voice into its place
    // and then appends the new one. The count stays at 64, but indices into the vector don't
    // survive a steal.
    start_voice(voices, pick, kRate, kRate, 100, 0);
    ASSERT_EQ(voices.size(), 64u);
    EXPECT_EQ(voices[40].gain, 0.5f);  // of two equally old voices the later one goes
    EXPECT_EQ(voices[10].elapsed, 5000);
    EXPECT_EQ(voices.back().elapsed, 0);
    // The hold is counted in output frames: 100 ms at 48 kHz is 4800.
    EXPECT_EQ(voices.back().hold, 0.1 * kRate);
    start_voice(voices, pick, kRate, kRate, 10, 7);
    EXPECT_EQ(voices.back().hold, 0.05 * kRate);  // at least 50 ms
    EXPECT_EQ(voices.back().start_delay, 7u);
}

TEST(Sampler, VoiceEndsWhereItsSampleRunsOut) {
    std::vector<Voice> voices;
    // Each output frame advances 1.37 sample frames. The 73rd read is at 72 × 1.37 = 98.64; the
    // next would be at 100.01, past the last frame, so the voice is dropped long before its 1000
    // ms hold is over.
    start_voice(voices, RegionPick{ramp_sample(100), 1.37, 1.0f}, kRate, kRate, 1000, 5);
    std::vector<float> left(kPeriod), right(kPeriod);
    render_voices(voices, left, right);
    EXPECT_TRUE(voices.empty());
    // Frames 5..77 read positions 0 to 98.64 (the last below 99); the first is silent (attack).
    const auto sounding = std::count_if(left.begin(), left.end(), [](float x) { return x != 0.0f; });
    EXPECT_EQ(sounding, 72);
    EXPECT_EQ(left[5], 0.0f);
    EXPECT_NE(left[77], 0.0f);
    EXPECT_EQ(left[78], 0.0f);
    EXPECT_LT(right[77], 0.0f);
}

// A pedal that is down when the note ends carries it on to the pedal's release, measured from the
// note's start. The six-second limit applies to that extension, not to the note's own length.
TEST(Sampler, PedalLengthensNotesUpToSixSeconds) {
    struct Case {
        const char* name;
        std::int64_t duration;
        std::vector<SustainInterval> sustain;
        double speed;
        double sounding_ms;
    };
    // The note runs from 1000 to 1200 ms. In `pedal_3s` the release at 4000 gives 3000 ms; in
    // `pedal_10s` the release at 11000 would give 10000 and is cut to 6000; `long_note` keeps its
    // own 7000. A pedal pressed exactly at the note's end still counts, one released exactly at
    // its start does not. At half speed the 3000 ms of song last 6000 ms.
    const std::vector<Case> cases = {
        {"no_pedal", 200, {}, 1.0, 200},
        {"pedal_3s", 200, {{900, 4000}}, 1.0, 3000},
        {"pedal_10s", 200, {{1000, 11000}}, 1.0, 6000},
        {"long_note", 7000, {{1000, 20000}}, 1.0, 7000},
        {"pedal_starts_at_note_end", 200, {{1200, 2500}}, 1.0, 1500},
        {"pedal_ended_at_note_start", 200, {{0, 1000}}, 1.0, 200},
        {"half_speed", 200, {{900, 4000}}, 0.5, 6000},
    };
    for (const auto& c : cases) {
        Note n;
        n.time = 1000;
        n.duration = c.duration;
        n.note = 60;
        n.velocity = 70;
        std::vector<ScheduledNote> pending;
        schedule_chord_notes(pending, std::vector<Note>{n}, c.sustain, c.speed, 900, 480);
        ASSERT_EQ(pending.size(), 1u) << c.name;
        EXPECT_EQ(pending[0].duration_ms, c.sounding_ms) << c.name;
        // 479 is the last index below the 480 passed in, so the start offset stays inside that
        // range whatever the speed.
        EXPECT_EQ(pending[0].offset, 479u) << c.name;
    }
}

TEST(Fx, ReverbLinesScaleWithRateAndSpread) {
    // The spread is added in whole frames after the delay has been scaled to the rate: the first
    // comb is 1215 frames at 48 kHz, plus 23. The two sides get different line lengths this way.
    const Reverb right = new_reverb(48000, 23);
    ASSERT_EQ(right.combs.size(), 8u);
    ASSERT_EQ(right.allpasses.size(), 4u);
    EXPECT_EQ(right.combs[0].buffer.size(), 1215u + 23);
    EXPECT_EQ(right.allpasses[3].buffer.size(), 245u + 23);
    Reverb left = new_reverb(44100, 0);
    EXPECT_EQ(left.combs[7].buffer.size(), 1617u);
    // An impulse comes back after the shortest comb delay, not before.
    EXPECT_EQ(reverb_process(left, 1.0f), 0.0f);
    float first_echo = 0;
    // Only zeros are fed after the impulse, so any output is an echo. The bound of 2000 frames
    // exceeds even the longest comb, 1617 frames at this rate, and ends the loop if nothing comes
    // back.
    for (int i = 1; i < 2000 && first_echo == 0; ++i) first_echo = reverb_process(left, 0.0f);
    EXPECT_NE(first_echo, 0.0f);
}

TEST(Fx, LimiterSettlesAtThresholdAndRecoversSlowly) {
    Limiter limiter(kRate);
    std::vector<float> left(kRate / 10), right(kRate / 10);
    // A full-scale square wave that flips every 48 frames keeps the absolute level at 1.0
    // throughout, so the gain has one steady value to settle at: the threshold itself.
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = (i / 48) % 2 ? 1.0f : -1.0f;
    limiter.process(left, right);
    // The bound covers the first samples as well, so the gain must already be down when a loud
    // sample is output; an attack that let the first peak through would fail here.
    EXPECT_LE(testing::peak_of(left), Limiter::kThreshold * (1 + 1e-6f));
    // Squaring compares the level without regard to which half of the square wave the buffer ends
    // on.
    EXPECT_NEAR(left.back() * left.back(), Limiter::kThreshold * Limiter::kThreshold, 1e-4f);
    EXPECT_NEAR(limiter.gain(), Limiter::kThreshold, 1e-4f);  // settled within a few ms

    // After the signal drops, the gain climbs back toward 1 with a 200 ms time constant.
    std::vector<float> quiet_l(kRate / 5, 0.1f), quiet_r(kRate / 5, 0.1f);
    limiter.process(quiet_l, quiet_r);
    // 9600 frames are 200 ms, one time constant, after which 1/e of the distance to 1 is left: 1 -
    // 0.37 × 0.368, about 0.864.
    const float expected = 1.0f - (1.0f - Limiter::kThreshold) * std::exp(-1.0f);
    EXPECT_NEAR(limiter.gain(), expected, 0.01f);
}

// A player on the offline host with a one-region soundfont of a 440 Hz tone at key 69.
class OfflineRender : public ::testing::Test {
protected:
    // The soundfont is built from files in the temporary directory and published once for the
    // fixture. Other keys sound by transposing the one tone, which is why the tests can predict
    // the frequency of any note.
    void SetUp() override {
        testing::make_soundfont(dir_.path(), kRate,
                                {testing::ToneRegion{"a.ogg", {440, 440}, 0.5, 8.0, 69, 0, 127, 0, 127}});
        cell_ = std::make_shared<SoundfontCell>();
        cell_->publish(std::make_unique<Soundfont>(build_soundfont(dir_.path())));
    }

    // Passing a cell lets a test begin without a soundfont and publish one later; without an
    // argument the player shares the fixture's cell, which is already filled.
    std::shared_ptr<Player> make_player(std::shared_ptr<SoundfontCell> cell = nullptr) {
        return std::make_shared<Player>(nullptr, cell ? cell : cell_);
    }

    // Builds the output the way the "player" thread does and waits until it plays.
    void start(const std::shared_ptr<Player>& player, std::uint16_t channels) {
        host_ = std::make_shared<OfflineHost>(StreamConfig{kRate, channels}, kPeriod);
        thread_.emplace(player, host_);
        // The output is built on another thread, so this polls for up to 400 × 5 ms = 2 s. Pulling
        // before the output plays would leave the timing of the first periods undefined.
        for (int i = 0; i < 400 && !host_->output_playing(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(host_->output_playing());
    }

    // The song is replaced in one `update`, so a renderer never sees the new score with the old
    // position. Waiting is switched off for both hands so that the song runs without key presses;
    // a test that wants waiting must turn it on after this call.
    static void load(Player& player, std::vector<Note> notes, std::vector<Pedal> pedals = {}) {
        player.update([&](PlayerShared& s) {
            const Score score = build_score(notes);
            s.song_id = "song";
            s.load_score(score, pedals, score.duration_ms, 0);
            s.seek_to(0);
            s.wait_left = false;
            s.wait_right = false;
        });
    }

    // Picks channel `c` out of interleaved frames by stepping `channels` samples at a time.
    static std::vector<float> side(const std::vector<float>& interleaved, std::size_t channels, std::size_t c) {
        std::vector<float> out;
        for (std::size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
        return out;
    }

    TempDir dir_;
    std::shared_ptr<SoundfontCell> cell_;
    std::shared_ptr<OfflineHost> host_;
    std::optional<PlayerThread> thread_;
};

Note song_note(std::int64_t time, std::uint8_t pitch, std::int64_t duration = 150, std::uint8_t velocity = 100) {
    Note n;
    n.time = time;
    n.duration = duration;
    n.note = pitch;
    n.velocity = velocity;
    return n;
}

// First frame at or after `from` whose level passes `threshold`.
std::size_t onset_after(const std::vector<float>& samples, std::size_t from, float threshold) {
    for (std::size_t i = from; i < samples.size(); ++i) {
        if (std::abs(samples[i]) >= threshold) return i;
    }
    // When nothing passes the threshold the result is the sample count, which lies far enough from
    // an expected onset to fail a comparison.
    return samples.size();
}

TEST_F(OfflineRender, NotesStartOnTimeAtTheirPitch) {
    auto player = make_player();
    start(player, 2);
    // The times don't fall on the 10 ms period grid, and the keys lie both above and below the
    // soundfont's root 69.
    const std::vector<std::pair<std::int64_t, std::uint8_t>> song = {{105, 69}, {1013, 76}, {2032, 62}, {3007, 81}};
    std::vector<Note> notes;
    for (auto [time, pitch] : song) notes.push_back(song_note(time, pitch));
    load(*player, notes);
    player->toggle();
    // 400 periods are 4 s; the last note ends at 3157 ms, so the song also reaches its end.
    const auto out = host_->pull(4 * kRate / kPeriod);
    const auto left = side(out, 2, 0);

    for (auto [time, pitch] : song) {
        // The note at 105 ms is due at frame 5040. The search starts one period earlier, which
        // would wrap around in unsigned arithmetic for a note within the first 10 ms.
        const auto expected = static_cast<std::size_t>(time * kRate / 1000);
        // Silence (bar the previous note's fading tail) up to the onset, sound right after it.
        const std::size_t onset = onset_after(left, expected - kPeriod, 0.05f);
        EXPECT_NEAR(static_cast<double>(onset), static_cast<double>(expected), kPeriod) << "note at " << time;
        const double frequency = 440.0 * std::exp2((pitch - 69) / 12.0);
        // The window skips 480 frames of attack and spans 4096, ending 4576 frames after the onset
        // and so inside the 7200 frames of a 150 ms note.
        EXPECT_NEAR(testing::dominant_frequency(left, kRate, expected + 480, 4096), frequency, frequency * 0.01)
            << "note at " << time;
    }
    EXPECT_FALSE(player->state().playing);  // the song ended
}

TEST_F(OfflineRender, SongStopsAtTheWaitedChordAndGoesOnWhenItsKeysArePressed) {
    auto player = make_player();
    start(player, 2);
    Note low = song_note(500, 48);
    low.left = true;
    Note high = low;
    high.note = 52;
    load(*player, {song_note(200, 72), low, high, song_note(900, 76)});
    // This must follow `load`, which turns waiting off.
    player->update([](PlayerShared& s) { s.wait_left = true; });
    player->toggle();
    host_->pull(100);  // a second: far past the chord
    auto state = player->state();
    // The clock stops exactly on the chord's time, not at the end of the period in which it was
    // reached. Playback resumes from there without skipping anything.
    EXPECT_EQ(state.position_ms, 500);
    EXPECT_FALSE(state.playing);
    EXPECT_EQ(state.waiting_left, std::optional<std::size_t>(0));
    EXPECT_EQ(state.right_index, 1u);  // the right hand's chord before it sounded

    player->press(48, KeySound::silent);
    EXPECT_FALSE(player->state().playing);  // one key of two
    player->press(52, KeySound::silent);
    state = player->state();
    EXPECT_TRUE(state.playing);
    EXPECT_EQ(state.left_index, 1u);
    // The completed chord uses up its keys, so they can't count toward the next one.
    EXPECT_TRUE(state.pressed.empty());
    // 50 periods move the clock from 500 to 1000 ms, past the right hand's second chord at 900.
    host_->pull(50);
    EXPECT_EQ(player->state().position_ms, 1000);
    EXPECT_EQ(player->state().right_index, 2u);
}

TEST_F(OfflineRender, SustainPedalLengthensNotes) {
    std::vector<float> levels;
    for (bool pedal : {false, true}) {
        auto player = make_player();
        start(player, 2);
        std::vector<Pedal> pedals;
        if (pedal) pedals.push_back(Pedal{0, 2500, 64, 127});
        // The second note lies beyond the two seconds rendered, so it never sounds; it keeps the
        // song going while the first note's tail is measured.
        load(*player, {song_note(100, 69, 200), song_note(2600, 40, 10)}, pedals);
        player->toggle();
        const auto left = side(host_->pull(2 * kRate / kPeriod), 2, 0);
        // 1.5 s after the onset: the released note has died away, the pedalled one still rings.
        const std::span<const float> late(left.data() + static_cast<std::size_t>(1.6 * kRate), kRate / 10);
        levels.push_back(testing::peak_of(late));
        // Ends this player's thread before the next round replaces the host it works with.
        thread_.reset();
    }
    EXPECT_LT(levels[0], 0.01f);
    EXPECT_GT(levels[1], 0.1f);
}

TEST_F(OfflineRender, DenseChordsStayUnderTheLimiter) {
    auto player = make_player();
    start(player, 2);
    std::vector<Note> notes;
    // Keys 40 to 79 are each requested twice at full velocity within 4 ms, so their sum would be
    // far above the threshold without the limiter.
    for (int i = 0; i < 80; ++i)
        notes.push_back(song_note(100 + (i % 4), static_cast<std::uint8_t>(40 + i % 40), 900, 127));
    load(*player, notes);
    player->toggle();
    const auto out = host_->pull(kRate / kPeriod);
    EXPECT_LE(testing::peak_of(out), Limiter::kThreshold * (1 + 1e-6f));  // x × (0.63 / x) rounds
    // Without a lower bound a silent render would pass the check above.
    EXPECT_GT(testing::peak_of(out), 0.5f);
}

TEST_F(OfflineRender, MonoAveragesAndExtraChannelsAreSilent) {
    std::vector<std::vector<float>> renders;
    // Each channel count gets a fresh player and the same song, so the three renders can be
    // compared sample by sample.
    for (std::uint16_t channels : {1, 2, 4}) {
        auto player = make_player();
        start(player, channels);
        load(*player, {song_note(20, 69)});
        player->toggle();
        renders.push_back(host_->pull(30));
        thread_.reset();
    }
    const auto left = side(renders[1], 2, 0);
    const auto right = side(renders[1], 2, 1);
    ASSERT_EQ(renders[0].size(), left.size());
    // Averaging, not adding, keeps the mono output within the range of the two sides.
    for (std::size_t i = 0; i < left.size(); ++i) ASSERT_FLOAT_EQ(renders[0][i], (left[i] + right[i]) * 0.5f);
    EXPECT_EQ(side(renders[2], 4, 0), left);
    EXPECT_EQ(side(renders[2], 4, 1), right);
    EXPECT_EQ(testing::peak_of(side(renders[2], 4, 2)), 0.0f);
    EXPECT_EQ(testing::peak_of(side(renders[2], 4, 3)), 0.0f);
    EXPECT_GT(testing::peak_of(left), 0.1f);
}

TEST_F(OfflineRender, RestartCutsVoicesAndSeekDoesNot) {
    for (bool restart : {false, true}) {
        auto player = make_player();
        start(player, 2);
        load(*player, {song_note(10, 69, 3000)});
        player->toggle();
        // 200 ms in, the 3000 ms note is well under way.
        host_->pull(20);
        if (restart) {
            player->restart();
        } else {
            player->seek(500);
        }
        const auto left = side(host_->pull(2), 2, 0);
        // The reverb still rings after a cut, far below the voice itself.
        EXPECT_EQ(testing::peak_of(left) < 0.1f, restart) << (restart ? "restart" : "seek");
        thread_.reset();
    }
}

TEST_F(OfflineRender, PreviewsWaitForTheSoundfontAndSongNotesDoNot) {
    auto empty = std::make_shared<SoundfontCell>();
    auto player = make_player(empty);
    start(player, 2);
    load(*player, {song_note(10, 81)});
    player->toggle();
    player->press(69, KeySound::sounded);
    // These 100 ms pass without a soundfont: the song note at 10 ms comes due and is lost, while
    // the preview stays queued. The key still counts as pressed.
    EXPECT_EQ(testing::peak_of(host_->pull(10)), 0.0f);
    EXPECT_EQ(player->state().pressed, std::vector<std::uint8_t>{69});

    // The cell takes ownership, so it gets a copy and the fixture's own soundfont stays in place.
    empty->publish(std::make_unique<Soundfont>(*cell_->get()));
    const auto left = side(host_->pull(10), 2, 0);
    EXPECT_GT(testing::peak_of(left), 0.1f);
    EXPECT_NEAR(testing::dominant_frequency(left, kRate, 480, 2048), 440.0, 8.0);  // the preview, not key 81
}

TEST(PreviewQueue, KeepsOrderAndDropsWhenFull) {
    PreviewQueue queue;
    // The queue holds one note fewer than `kCapacity`; the push after this loop must be refused.
    for (std::size_t i = 0; i + 1 < PreviewQueue::kCapacity; ++i) {
        ASSERT_TRUE(queue.push(PreviewNote{300, static_cast<std::uint8_t>(i % 128), 90}));
    }
    EXPECT_FALSE(queue.push(PreviewNote{300, 1, 90}));
    for (std::size_t i = 0; i + 1 < PreviewQueue::kCapacity; ++i) {
        const auto note = queue.pop();
        ASSERT_TRUE(note);
        // The refused note must not have overwritten a queued one, so the pitches come back in the
        // order they were pushed.
        ASSERT_EQ(note->pitch, i % 128);
    }
    EXPECT_FALSE(queue.pop());
    // After being filled and drained, the queue accepts notes again, with its positions now near
    // the end of the storage.
    EXPECT_TRUE(queue.push(PreviewNote{300, 5, 90}));
    EXPECT_EQ(queue.pop()->pitch, 5);
}

TEST(RenderState, EmptyPeriodChangesNothing) {
    auto shared = std::make_shared<SharedPlayer>();
    shared->data.playing = true;
    shared->data.duration_ms = 1000;
    RenderState state(kRate, 2, std::make_shared<PreviewQueue>(), shared, std::make_shared<SoundfontCell>(),
                      std::make_shared<std::atomic<bool>>(false), nullptr);
    render_audio(state, {}, 0);
    EXPECT_EQ(shared->data.position_ms, 0);
    // The buffer starts at 1.0, so a peak of zero proves that rendering overwrites it even with no
    // soundfont and no recording renderer. 480 frames then move the clock by exactly 10 ms.
    std::vector<float> out(2 * 480, 1.0f);
    render_audio(state, out, 480);
    EXPECT_EQ(shared->data.position_ms, 10);
    EXPECT_EQ(testing::peak_of(out), 0.0f);
}

// Where each track was freed: on which thread, and whether the player's lock was held then.
struct FreedTrack {
    std::thread::id thread;
    // Freeing a large track under the lock would make the output thread wait for it.
    bool lock_was_held = false;
};

TEST(RenderState, ReplacedRecordingsAreFreedOffTheOutputThreadAndOutsideTheLock) {
    Player player(nullptr, std::make_shared<SoundfontCell>(), make_stretched_recording);
    // Guards `freed`, since the deleter may run on a render thread as well as on the test's own.
    std::mutex freed_mutex;
    std::map<int, FreedTrack> freed;
    auto make_track = [&](int name) {
        auto* track =
            new BackingTrack{std::vector<std::int16_t>(kRate, 100), std::vector<std::int16_t>(kRate, 100), kRate};
        // The deleter refers to locals of this test, so each track has to be gone before the test
        // returns.
        return std::shared_ptr<const BackingTrack>(track, [&, name](const BackingTrack* t) {
            // Asked from another thread: the lock's owner may not try it itself.
            const bool held = std::async(std::launch::async, [&] {
                                  std::unique_lock lock(player.shared()->mutex, std::try_to_lock);
                                  return !lock.owns_lock();
                              }).get();
            std::lock_guard lock(freed_mutex);
            freed[name] = FreedTrack{std::this_thread::get_id(), held};
            delete t;
        });
    };
    auto was_freed = [&](int name) -> std::optional<FreedTrack> {
        std::lock_guard lock(freed_mutex);
        auto it = freed.find(name);
        return it == freed.end() ? std::nullopt : std::optional(it->second);
    };

    RenderState state(kRate, 2, std::make_shared<PreviewQueue>(), player.shared(), std::make_shared<SoundfontCell>(),
                      std::make_shared<std::atomic<bool>>(false), make_stretched_recording(kRate));
    std::thread::id output_thread;
    auto render_period = [&] {
        // Each period runs on a new thread that plays the part of the output thread. Joining it
        // makes `output_thread` and `state` safe to read afterwards without a lock.
        std::thread([&] {
            output_thread = std::this_thread::get_id();
            std::vector<float> out(2 * kPeriod);
            render_audio(state, out, kPeriod);
        }).join();
    };
    player.update([&](PlayerShared& s) {
        s.song_id = "song";
        s.duration_ms = 60000;
        s.playing = true;
        s.wait_left = s.wait_right = false;
        s.source = PlaybackSource::recording;
        s.track = make_track(1);
    });
    render_period();

    // The shared state lets go of track 1 here, but `state` still holds it from the period just
    // rendered.
    player.update([&](PlayerShared& s) { s.track = make_track(2); });
    EXPECT_FALSE(was_freed(1)) << "the output thread still plays it";
    // The renderer now takes up track 2 and gives up track 1, handing it over instead of dropping
    // the last reference itself.
    render_period();
    EXPECT_FALSE(was_freed(1)) << "the output thread frees nothing";

    // An update that changes nothing is enough to collect what the output thread handed over; it
    // is released on the calling thread once the lock is free.
    player.update([](PlayerShared&) {});
    ASSERT_TRUE(was_freed(1));
    EXPECT_EQ(was_freed(1)->thread, std::this_thread::get_id());
    EXPECT_FALSE(was_freed(1)->lock_was_held);

    // Unloading while the output thread has not yet seen the track: the unloading thread frees it.
    player.update([&](PlayerShared& s) { s.track = make_track(3); });
    // Track 3 was never rendered, so the shared state holds its last reference. Track 2 is still
    // held by `state` and has to wait for the next period.
    player.unload();
    ASSERT_TRUE(was_freed(3));
    EXPECT_FALSE(was_freed(3)->lock_was_held);

    // This period finds no track and gives up track 2; the following update frees it, by the same
    // route as track 1.
    render_period();
    player.update([](PlayerShared&) {});
    ASSERT_TRUE(was_freed(2));
    EXPECT_NE(was_freed(2)->thread, output_thread);
    EXPECT_FALSE(was_freed(2)->lock_was_held);
}

}  // namespace
}  // namespace vorneth
