/*
 * Checks how a song is prepared and then played by calling the player code directly, with no audio
 * device or player thread started. Notes are shifted to leave a lead-in, grouped into chords for
 * each hand and loaded into a PlayerShared record. That record's clock is moved by hand with
 * step_clock, and advance_wait matches keys or heard notes to the next chord. The later tests go
 * through Player, which wraps the same record in a lock and reports each change to a callback.
 * Time advances only by the frame counts passed in, so positions can be compared exactly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "core/notes.h"
#include "core/player/engine.h"

namespace vorneth {
namespace {

// Builds a right-hand note unless left is set. The fixed velocity and the 200 ms default length
// keep the test tables down to the values that matter, which are onset, pitch and hand.
Note note(std::int64_t time, std::uint8_t pitch, bool left = false, std::int64_t duration = 200) {
    Note n;
    n.time = time;
    n.duration = duration;
    n.note = pitch;
    n.left = left;
    n.velocity = 80;
    return n;
}

std::vector<std::int64_t> chord_times(const std::vector<Chord>& chords) {
    std::vector<std::int64_t> times;
    for (const auto& c : chords) times.push_back(c.time);
    return times;
}

TEST(LeadIn, ShiftsSoTheFirstNoteStartsAtTwoSeconds) {
    // The offset is 2000 minus the first onset: 2000 - 3500 = -1500. Pedals move by the same
    // amount as the notes, so 3000 becomes 1500 and both stay aligned.
    const auto shifted = shift_to_lead_in({note(3500, 60), note(4000, 62)}, {Pedal{3000, 500, 64, 127}});
    EXPECT_EQ(shifted.offset_ms, -1500);
    EXPECT_EQ(shifted.notes[0].time, 2000);
    EXPECT_EQ(shifted.notes[1].time, 2500);
    EXPECT_EQ(shifted.pedals[0].time, 1500);
    const auto early = shift_to_lead_in({note(100, 60)}, {Pedal{0, 10, 64, 127}});
    EXPECT_EQ(early.offset_ms, 1900);
    // Without a note there is no onset to measure from, so the offset is 0 and the pedal keeps its
    // time.
    const auto empty = shift_to_lead_in({}, {Pedal{700, 10, 64, 127}});
    EXPECT_EQ(empty.offset_ms, 0);
    EXPECT_EQ(empty.pedals[0].time, 700);

    // Times at the ends of the range pin there instead of wrapping.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // 2000 - kMin does not fit, so the offset pins at kMax. Each time is then added to that pinned
    // offset: kMin + kMax is -1, 0 becomes kMax, and the pedal near the top pins at kMax.
    const auto extreme = shift_to_lead_in({note(kMin, 60), note(0, 62)}, {Pedal{kMax - 5, 10, 64, 127}});
    EXPECT_EQ(extreme.offset_ms, kMax);
    EXPECT_EQ(extreme.notes[0].time, -1);
    EXPECT_EQ(extreme.notes[1].time, kMax);
    EXPECT_EQ(extreme.pedals[0].time, kMax);
    // Here the offset itself fits, but adding it to a pedal at kMin + 5 would fall below the
    // range, so only the pedal pins.
    const auto late = shift_to_lead_in({note(kMax, 60)}, {Pedal{kMin + 5, 10, 64, 127}});
    EXPECT_EQ(late.offset_ms, 2000 - kMax);
    EXPECT_EQ(late.notes[0].time, 2000);
    EXPECT_EQ(late.pedals[0].time, kMin);
}

// The left and right vectors hold the expected chord onsets for each hand, not notes. The name
// also becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
struct GroupCase {
    const char* name;
    std::vector<Note> notes;
    std::vector<std::int64_t> left;
    std::vector<std::int64_t> right;
};

class ChordGrouping : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ChordGrouping, SnapsOnsetsWithin30Ms) {
    const auto& c = GetParam();
    const auto [left, right] = group_chords(c.notes);
    EXPECT_EQ(chord_times(left), c.left);
    EXPECT_EQ(chord_times(right), c.right);
    // Snapping rewrites the onset of each note as well as the chord's own time, so code that reads
    // either one gets the same value.
    for (const auto* chords : {&left, &right}) {
        for (const auto& chord : *chords) {
            for (const auto& n : chord.notes) EXPECT_EQ(n.time, chord.time);
        }
    }
}

// One anchor serves both hands. In within_30 the left note at 1030 snaps to the right hand's 1000,
// while 1031 is 31 ms away and starts a new anchor. The anchor stays at the first onset: with 0,
// 25 and 50, the last is measured from 0 rather than from 25, so it begins a second chord.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChordGrouping,
    ::testing::Values(
        GroupCase{"within_30", {note(1000, 60), note(1030, 64, true), note(1031, 67)}, {1000}, {1000, 1031}},
        GroupCase{"anchor_does_not_move", {note(0, 60), note(25, 62), note(50, 64)}, {}, {0, 50}},
        GroupCase{"left_anchors_right", {note(510, 72), note(500, 48, true)}, {500}, {500}},
        GroupCase{"unsorted_input", {note(2000, 60), note(1000, 62), note(1010, 50, true)}, {1000}, {1000, 2000}},
        GroupCase{"empty", {}, {}, {}},
        // A difference past the range must not wrap into "within 30 ms".
        GroupCase{
            "range_ends",
            {note(std::numeric_limits<std::int64_t>::min(), 60), note(std::numeric_limits<std::int64_t>::max(), 62)},
            {},
            {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChordGrouping, ChordKeepsOnsetThenPitchOrder) {
    // All three notes end up at 1000, yet the chord lists them by original onset: 67 at 1000, 64
    // at 1010, 60 at 1020. The order must therefore be settled before the times are overwritten.
    const auto [left, right] = group_chords(std::vector<Note>{note(1020, 60), note(1000, 67), note(1010, 64)});
    ASSERT_EQ(right.size(), 1u);
    std::vector<int> pitches;
    for (const auto& n : right[0].notes) pitches.push_back(n.note);
    EXPECT_EQ(pitches, (std::vector<int>{67, 64, 60}));
}

TEST(Score, DurationAndSustainIntervals) {
    // The duration is the latest note end, not the end of one hand or of the first note: 1000 +
    // 500 = 1500 against 1200 + 900 = 2100.
    const Score score = build_score(std::vector<Note>{note(1000, 60, false, 500), note(1200, 40, true, 900)});
    EXPECT_EQ(score.duration_ms, 2100);
    EXPECT_EQ(build_score({}).duration_ms, 0);
    // A last field of 64 counts as down and 63 does not, and the entry whose third field is 67 is
    // left out. The intervals come back sorted by start and then by end, and overlapping ones are
    // not merged.
    const auto intervals = pedal_intervals(std::vector<Pedal>{
        {3000, 100, 64, 127}, {1000, 500, 64, 64}, {1000, 200, 64, 100}, {0, 100, 64, 63}, {0, 100, 67, 127}});
    EXPECT_EQ(intervals, (std::vector<SustainInterval>{{1000, 1200}, {1000, 1500}, {3000, 3100}}));
}

// A player record loaded with chords, playing, wait on for the hands named.
PlayerShared loaded(std::vector<Note> notes, bool wait_left, bool wait_right) {
    PlayerShared s;
    const Score score = build_score(notes);
    s.load_score(score, {}, score.duration_ms, 0);
    s.wait_left = wait_left;
    s.wait_right = wait_right;
    s.playing = true;
    return s;
}

TEST(Clock, StopsExactlyAtAWaitedChordAfterSoundingTheOtherHand) {
    PlayerShared s = loaded({note(5000, 48, true), note(5000, 72), note(5020, 76), note(6000, 50, true)}, true, false);
    s.seek_to(4990);
    s.playing = true;
    std::vector<ScheduledNote> pending;
    // At 1000 frames per second, 20 frames are 20 ms and would carry the song from 4990 to 5010.
    // The waited left chord at 5000 cuts the step short, so the return value is the 10 ms that
    // really passed.
    const double passed = s.step_clock(20, 1000, pending);  // a 20 ms period
    EXPECT_EQ(s.position_ms, 5000);
    EXPECT_EQ(passed, 10);
    EXPECT_EQ(s.waiting_left, std::optional<std::size_t>(0));
    EXPECT_FALSE(s.waiting_right);
    EXPECT_FALSE(s.playing);
    ASSERT_EQ(pending.size(), 2u);  // 5020 snapped to 5000 with 72
    // The right hand is not waited for, so its chord is sounded and its index moves on, although
    // the clock stops at that very moment.
    EXPECT_EQ(s.right_index, 1u);
    EXPECT_EQ(s.version, 1u);

    pending.clear();
    EXPECT_EQ(s.step_clock(20, 1000, pending), 0);  // a waiting clock does not move
    EXPECT_EQ(s.position_ms, 5000);
}

TEST(Clock, WaitCandidatesWithin10MsWaitTogether) {
    struct Case {
        std::int64_t right_time;
        bool right_waits;
    };
    // 5008 is 8 ms behind the left chord and joins its wait; 5012 is 12 ms behind and does not.
    for (const Case c : {Case{5008, true}, Case{5012, false}}) {
        // 5008 is more than 30 ms from nothing else, but chords snap only within one pass: keep
        // the hands apart by starting the right chord after a left-only gap.
        PlayerShared s = loaded({note(5000, 48, true), note(c.right_time, 72)}, true, true);
        // Both right onsets lie within 30 ms of 5000, so the grouping done in loaded() has already
        // snapped them together. The chord lists are replaced to restore the gap, and this has to
        // come before seek_to, which sets the indexes from these lists.
        s.left_chords = {Chord{5000, {note(5000, 48, true)}}};
        s.right_chords = {Chord{c.right_time, {note(c.right_time, 72)}}};
        s.seek_to(4900);
        std::vector<ScheduledNote> pending;
        s.step_clock(200, 1000, pending);
        EXPECT_EQ(s.position_ms, 5000) << c.right_time;
        EXPECT_TRUE(s.waiting_left) << c.right_time;
        EXPECT_EQ(s.waiting_right.has_value(), c.right_waits) << c.right_time;
    }
}

TEST(Clock, FrameOffsetsAndFloatStep) {
    // The onsets are 35 ms apart, so they stay separate chords. Only the one at 1005, exactly on
    // the end of the period, is due in this step.
    PlayerShared s = loaded({note(1005, 60), note(1040, 40, true)}, false, false);
    s.seek_to(1000);
    s.speed = 0.5;
    std::vector<ScheduledNote> pending;
    // 441 frames at 44.1 kHz: 10 ms of device time, 5 ms of song time at half speed.
    s.step_clock(441, 44100, pending);
    EXPECT_DOUBLE_EQ(s.position_ms, 1005);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].pitch, 60);
    EXPECT_EQ(pending[0].offset, 441u - 1);  // 5 ms ahead at half speed is the whole period: clamped
    // Note lengths are given in device time: 200 ms of song at half speed lasts 400 ms.
    EXPECT_DOUBLE_EQ(pending[0].duration_ms, 400);
}

TEST(Clock, RecordingSourcePassesChordsSilentlyAndEndStops) {
    PlayerShared s = loaded({note(100, 60), note(200, 40, true)}, false, false);
    s.source = PlaybackSource::recording;
    std::vector<ScheduledNote> pending;
    // One second of frames runs well past the song's end at 400 ms (200 + 200). The position must
    // stop on the duration itself, and both indexes still move on although no notes are scheduled.
    s.step_clock(48000, 48000, pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(s.left_index, 1u);
    EXPECT_EQ(s.right_index, 1u);
    EXPECT_EQ(s.position_ms, s.duration_ms);
    EXPECT_FALSE(s.playing);
}

TEST(WaitMode, ChordsAheadAreConsumedWhenTheirKeysAreDown) {
    struct Case {
        const char* name;
        double position;
        bool consumed_at_press;
    };
    // A chord can be played before the song reaches it, but only if it is near enough: 1500 ms
    // ahead is accepted and 2500 ms is not.
    for (const Case c : {Case{"1500_ahead", 3500, true}, Case{"2500_ahead", 2500, false}}) {
        PlayerShared s = loaded({note(5000, 48, true), note(5000, 52, true)}, true, false);
        s.seek_to(c.position);
        s.playing = true;
        s.pressed = {48, 52};
        s.advance_wait();
        EXPECT_EQ(s.left_index, c.consumed_at_press ? 1u : 0u) << c.name;
        if (c.consumed_at_press) {
            // Keys used for a chord are removed from pressed, so holding them down cannot also
            // satisfy the next chord with the same pitches.
            EXPECT_TRUE(s.pressed.empty()) << c.name;
            continue;
        }
        // Held keys count only at the next press, once the song has stopped at the chord.
        std::vector<ScheduledNote> pending;
        // Three seconds from 2500 would reach 5500, but the clock stops at the chord at 5000. The
        // step does not look at held keys itself; that happens in advance_wait.
        s.step_clock(48000 * 3, 48000, pending);
        EXPECT_EQ(s.waiting_left, std::optional<std::size_t>(0)) << c.name;
        // Pitch 30 is not in the chord. It stands for another key going down, whose advance_wait
        // call lets the held 48 and 52 count, and it stays in pressed because the chord did not
        // use it.
        s.pressed.push_back(30);
        s.advance_wait();
        EXPECT_EQ(s.left_index, 1u) << c.name;
        EXPECT_FALSE(s.waiting_left) << c.name;
        EXPECT_TRUE(s.playing) << c.name;
        EXPECT_EQ(s.pressed, std::vector<std::uint8_t>{30}) << c.name;
    }
}

TEST(WaitMode, HeardNotesCountAndAreConsumed) {
    PlayerShared s = loaded({note(3000, 60), note(3000, 64)}, false, true);
    s.seek_to(2000);
    s.playing = false;
    const auto now = std::chrono::steady_clock::now();
    // The chord is completed from two sources: 60 was heard and 64 is held. Consuming it removes
    // 60 from the onsets but leaves 61, which belongs to no note of the chord.
    s.onsets = {{60, now}, {61, now}};
    s.pressed = {64};
    s.advance_wait();
    EXPECT_EQ(s.right_index, 1u);
    EXPECT_TRUE(s.playing);  // playing the next chord starts a paused song
    ASSERT_EQ(s.onsets.size(), 1u);
    EXPECT_EQ(s.onsets[0].first, 61);
}

TEST(WaitMode, OnsetsCountForTwoSecondsAndEachPitchOnce) {
    using namespace std::chrono_literals;
    // Made-up instants let the test hit the edge of the window exactly, without sleeping.
    const MonotonicInstant t0{};
    struct Case {
        const char* name;
        std::chrono::milliseconds second_after;
        bool consumed;
    };
    // At 1999 ms the first onset still counts and completes the chord. At 2000 ms it has expired,
    // so the chord stays and the later onset of 64 is left over.
    for (const Case c : {Case{"1999_ms_apart", 1999ms, true}, Case{"2000_ms_apart", 2000ms, false}}) {
        PlayerShared s = loaded({note(3000, 60), note(3000, 64)}, false, true);
        s.seek_to(3000);
        s.record_onset(60, t0);
        s.record_onset(64, t0 + c.second_after);
        s.advance_wait();
        EXPECT_EQ(s.right_index, c.consumed ? 1u : 0u) << c.name;
        EXPECT_TRUE(s.onsets.empty() == c.consumed) << c.name;
    }

    PlayerShared s;
    s.record_onset(60, t0);
    s.record_onset(62, t0 + 500ms);
    // Striking 60 again moves it behind 62, which is why the snapshot reads 62, 60, 65.
    s.record_onset(60, t0 + 900ms);      // struck again: one entry, the later one
    s.onsets.emplace_back(65, t0 + 5s);  // from a clock that ran ahead: not yet gone
    EXPECT_EQ(s.snapshot().struck, (std::vector<std::uint8_t>{62, 60, 65}));
    // The onset of 62 at 500 ms is 1999 ms old here and 2000 ms old in the next call. The return
    // value tells whether anything was dropped.
    EXPECT_FALSE(s.expire_onsets(t0 + 2499ms));
    EXPECT_TRUE(s.expire_onsets(t0 + 2500ms));
    EXPECT_EQ(s.snapshot().struck, (std::vector<std::uint8_t>{60, 65}));
}

// A player whose change callback records the snapshots and checks that the lock is free.
struct RecordingListener {
    std::shared_ptr<Player> player;
    std::vector<PlayerState> seen;
    bool lock_was_free = true;

    RecordingListener() {
        // The callback keeps a pointer to this object and reaches the player through its member.
        // The listener must therefore stay where it was built, since a copy or move would leave
        // the callback pointing at the old one.
        player = std::make_shared<Player>(
            [this](PlayerState state) {
                std::unique_lock lock(player->shared()->mutex, std::try_to_lock);
                // The result is accumulated, so a single call made with the lock held keeps the
                // flag false for the rest of the test.
                lock_was_free = lock_was_free && lock.owns_lock();
                seen.push_back(std::move(state));
            },
            std::make_shared<SoundfontCell>());
    }
    void load(std::vector<Note> notes) {
        player->update([&](PlayerShared& s) {
            const Score score = build_score(notes);
            s.song_id = "song";
            s.load_score(score, {}, score.duration_ms, 0);
        });
    }
    // Copies the whole record under the lock, so a test can compare counters from before and after
    // an operation.
    PlayerShared record() const {
        std::lock_guard lock(player->shared()->mutex);
        return player->shared()->data;
    }
};

TEST(PlayerControl, SpeedAndSeekClamp) {
    RecordingListener l;
    l.load({note(1000, 60), note(2000, 62, true, 1000)});
    struct SpeedCase {
        double in, stored;
    };
    // Speeds are held between 0.1 and 2.0; zero and negative values go to the lower limit, so the
    // clock cannot stand still or run backwards.
    for (const auto c : {SpeedCase{5.0, 2.0}, SpeedCase{0.0, 0.1}, SpeedCase{0.75, 0.75}, SpeedCase{-1, 0.1}}) {
        l.player->set_speed(c.in);
        EXPECT_EQ(l.player->state().speed, c.stored) << c.in;
    }
    // The duration is 3000, the end of the long left note. Each seek also recomputes the chord
    // indexes, so going to 1500 leaves the right chord at 1000 behind.
    l.player->seek(1e9);
    EXPECT_EQ(l.player->state().position_ms, 3000);
    EXPECT_EQ(l.player->state().left_index, 1u);
    l.player->seek(-5);
    EXPECT_EQ(l.player->state().position_ms, 0);
    EXPECT_EQ(l.player->state().left_index, 0u);
    EXPECT_EQ(l.player->state().right_index, 0u);
    l.player->seek(1500);
    EXPECT_EQ(l.player->state().right_index, 1u);
    EXPECT_TRUE(l.lock_was_free);
    // One load, four speed changes and three seeks make eight; reading state() publishes nothing.
    EXPECT_EQ(l.seen.size(), 8u);  // one publication per operation
}

TEST(PlayerControl, PressAndReleaseKeepEachKeyOnce) {
    RecordingListener l;
    l.player->press(60, KeySound::silent);
    l.player->press(60, KeySound::silent);
    l.player->press(64, KeySound::silent);
    EXPECT_EQ(l.player->state().pressed, (std::vector<std::uint8_t>{60, 64}));
    const auto version = l.record().version;
    // Releasing a key that is not down leaves the list alone but still counts as one change.
    l.player->release(61);
    EXPECT_EQ(l.record().version, version + 1);
    EXPECT_EQ(l.player->state().pressed, (std::vector<std::uint8_t>{60, 64}));
    l.player->release(60);
    EXPECT_EQ(l.player->state().pressed, std::vector<std::uint8_t>{64});
    EXPECT_EQ(l.seen.back().pressed, std::vector<std::uint8_t>{64});
}

// One pointer on the on-screen keyboard: each key is released before the next goes down.
TEST(PlayerControl, AChordPlayedOneKeyAtATimeIsConsumed) {
    RecordingListener l;
    l.load({note(3000, 60), note(3000, 64), note(3000, 67), note(4000, 72)});
    l.player->set_wait(Hand::left, false);
    l.player->toggle();
    // Four seconds of frames from the start would pass 3000, but the wait stops the clock there.
    // toggle() has to come first because a paused clock does not move.
    l.player->update([](PlayerShared& s) {
        std::vector<ScheduledNote> pending;
        s.step_clock(48000 * 4, 48000, pending);
    });
    ASSERT_EQ(l.player->state().waiting_right, std::optional<std::size_t>(0));
    for (const std::uint8_t key : {60, 64}) {
        l.player->press(key, KeySound::silent);
        l.player->release(key);
    }
    EXPECT_EQ(l.seen.back().waiting_right, std::optional<std::size_t>(0));
    // Releasing a key takes it out of pressed but not out of struck, so 60 and 64 still count when
    // 67 arrives.
    EXPECT_EQ(l.seen.back().struck, (std::vector<std::uint8_t>{60, 64}));
    l.player->press(67, KeySound::silent);
    const PlayerState after = l.seen.back();
    EXPECT_EQ(after.right_index, 1u);
    EXPECT_FALSE(after.waiting_right);
    EXPECT_TRUE(after.playing);
    EXPECT_TRUE(after.struck.empty());
}

TEST(PlayerControl, ToggleSkipsWaitedChordsAndRestartsFromTheEnd) {
    RecordingListener l;
    std::vector<Note> notes;
    for (int i = 0; i < 8; ++i) notes.push_back(note(1000 + 500 * i, 48, true));
    l.load(notes);
    l.player->update([](PlayerShared& s) {
        s.seek_to(3500);
        // Chords lie every 500 ms from 1000, so index 5 is the one at 3500 where the song was
        // placed. Toggling skips it and leaves the index at 6.
        s.waiting_left = 5;
    });
    l.player->toggle();
    auto state = l.player->state();
    EXPECT_FALSE(state.waiting_left);
    EXPECT_EQ(state.left_index, 6u);
    EXPECT_TRUE(state.playing);
    l.player->toggle();
    EXPECT_FALSE(l.player->state().playing);

    const auto seeks = l.record().seek_count;
    // Starting from the very end goes back to 0 through a seek, which is why seek_count rises by
    // one.
    l.player->update([](PlayerShared& s) { s.position_ms = s.duration_ms; });
    l.player->toggle();
    state = l.player->state();
    EXPECT_EQ(state.position_ms, 0);
    EXPECT_TRUE(state.playing);
    EXPECT_EQ(l.record().seek_count, seeks + 1);
}

TEST(PlayerControl, TurningAWaitOffResumesOnlyWhenTheOtherHandIsFree) {
    RecordingListener l;
    l.load({note(1000, 48, true), note(1000, 72)});
    l.player->update([](PlayerShared& s) { s.waiting_left = 0; });
    l.player->set_wait(Hand::left, false);
    auto state = l.player->state();
    EXPECT_TRUE(state.playing);
    EXPECT_FALSE(state.waiting_left);
    // Unlike toggle(), which skips a waited chord, turning the wait off keeps the index so that
    // the chord is still played.
    EXPECT_EQ(state.left_index, 0u);  // the chord sounds in the next period

    l.player->update([](PlayerShared& s) {
        s.playing = false;
        s.wait_left = true;
        s.waiting_left = 0;
        s.waiting_right = 0;
    });
    // The right hand is still waiting, so clearing the left wait must not start the song.
    l.player->set_wait(Hand::left, false);
    state = l.player->state();
    EXPECT_FALSE(state.playing);
    EXPECT_FALSE(state.waiting_left);
    EXPECT_TRUE(state.waiting_right);
}

TEST(PlayerControl, UnloadKeepsTheUsersChoices) {
    RecordingListener l;
    l.load({note(1000, 60)});
    l.player->set_speed(0.5);
    l.player->set_source(PlaybackSource::recording);
    l.player->set_wait(Hand::right, false);
    l.player->press(60, KeySound::silent);
    l.player->toggle();
    const auto before = l.record();
    l.player->unload();
    const PlayerState state = l.player->state();
    // Starting from a default state and setting just the three choices proves that everything
    // else, including the pressed key, is back to its default.
    PlayerState expected;
    expected.speed = 0.5;
    expected.source = PlaybackSource::recording;
    expected.wait_right = false;
    EXPECT_EQ(state, expected);
    const auto after = l.record();
    EXPECT_EQ(after.reset_count, before.reset_count + 1);
    EXPECT_EQ(after.seek_count, before.seek_count);
    EXPECT_TRUE(after.left_chords.empty() && after.right_chords.empty());
}

TEST(PlayerControl, CountersFollowEachOperation) {
    struct Case {
        const char* name;
        std::function<void(Player&)> run;
        // These are the expected rises of seek_count and reset_count. Restarting raises both, and
        // changing the source counts as a seek.
        int seeks, resets;
    };
    const std::vector<Case> cases = {
        {"seek", [](Player& p) { p.seek(10); }, 1, 0},
        {"pause", [](Player& p) { p.pause(); }, 0, 0},
        {"press", [](Player& p) { p.press(60, KeySound::silent); }, 0, 0},
        {"set_wait", [](Player& p) { p.set_wait(Hand::left, false); }, 0, 0},
        {"set_speed", [](Player& p) { p.set_speed(1.5); }, 0, 0},
        {"toggle", [](Player& p) { p.toggle(); }, 0, 0},
        {"unload", [](Player& p) { p.unload(); }, 0, 1},
        {"restart", [](Player& p) { p.restart(); }, 1, 1},
        {"set_source", [](Player& p) { p.set_source(PlaybackSource::recording); }, 1, 0},
    };
    for (const auto& c : cases) {
        // A fresh listener for each case keeps one operation's effects out of the next one's
        // counters.
        RecordingListener l;
        l.load({note(1000, 60), note(2000, 62)});
        const auto before = l.record();
        c.run(*l.player);
        const auto after = l.record();
        EXPECT_EQ(after.version, before.version + 1) << c.name;
        EXPECT_EQ(after.seek_count - before.seek_count, static_cast<std::uint64_t>(c.seeks)) << c.name;
        EXPECT_EQ(after.reset_count - before.reset_count, static_cast<std::uint64_t>(c.resets)) << c.name;
        EXPECT_TRUE(l.lock_was_free) << c.name;
    }
}

TEST(PlayerControl, ListenerMayCallBackIntoThePlayer) {
    std::shared_ptr<Player> player;
    std::vector<double> positions;
    // The callback asks for the state while seek or toggle is still running, which works only if
    // the lock has been released by then. state() does not publish, so the calls do not recurse
    // and two operations give two positions.
    player = std::make_shared<Player>([&](PlayerState) { positions.push_back(player->state().position_ms); },
                                      std::make_shared<SoundfontCell>());
    player->seek(0);
    player->toggle();
    EXPECT_EQ(positions.size(), 2u);
}

}  // namespace
}  // namespace vorneth
