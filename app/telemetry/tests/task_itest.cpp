/*
 * Steps two long-running telemetry coroutines by hand: one adds up played time from the player's
 * changes, the other sends waiting events in batches. Both sleep on a `Wakes`, and the tests pass
 * in a `ManualWakes`: `wake` lets the task take one step, and `wait_until_waiting` blocks until it
 * sleeps again. Once it sleeps, the step is finished and its effects can be checked without
 * guessing at delays. Played time comes from a `ManualClock` that moves when the test advances it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>

#include "app/runtime/runtime.h"
#include "app/telemetry/capture.h"
#include "app/telemetry/task.h"
#include "app/telemetry/tests/telemetry_fixture.h"

namespace vorneth::telemetry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::batch_event_names;
using testing::LoopbackRequest;
using testing::LoopbackServer;
using testing::TempDir;

// Wakes the test lets through one at a time; the task can only go on when the test says so.
class ManualWakes : public Wakes {
public:
    // The one buffer slot matters: the task reports that it is waiting before it reaches the
    // receive, and without a slot a `try_send` in that gap would fail.
    ManualWakes() : channel_(runtime().io(), 1) {}

    asio::awaitable<void> next() override {
        {
            // The block ends the lock before the `co_await`. `wake` needs the mutex while the task
            // sleeps, and the coroutine may resume on another thread, which must not unlock it.
            std::lock_guard lock(mutex_);
            waiting_ = true;
        }
        changed_.notify_all();
        co_await channel_.async_receive(asio::use_awaitable);
    }

    // Lets the waiting task through.
    void wake() {
        // Waiting first keeps wakes from piling up: a task that waits again has already received
        // the previous one, so the slot is free.
        wait_until_waiting();
        {
            // Cleared before the send, because the task may run and be back in `next` at once.
            // Clearing afterwards could wipe out that new `true`, and the next wait would time
            // out.
            std::lock_guard lock(mutex_);
            waiting_ = false;
        }
        ASSERT_TRUE(channel_.try_send(boost::system::error_code{}));
    }

    // After ten seconds this records a failure and returns. The ASSERT leaves this helper, not the
    // test that called it.
    void wait_until_waiting() {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return waiting_; }));
    }

    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
};

class ManualClock {
public:
    Clock::time_point now() const { return now_.load(); }
    // The load and the store are two separate steps, so one thread at a time may advance the
    // clock; other threads may read it meanwhile.
    void advance(Clock::duration by) { now_.store(now_.load() + by); }
    // The reader holds a pointer to this clock, which therefore has to outlive the last call made
    // through it.
    Now reader() {
        return [this] { return now(); };
    }

private:
    std::atomic<Clock::time_point> now_{Clock::time_point{} + std::chrono::hours(1)};
};

class TelemetryTask : public ::testing::Test {
protected:
    void SetUp() override { testing::start_test_log(); }
    TempDir dir_;
};

TEST_F(TelemetryTask, PlayedTimeRunsFromEachStartToTheNextStop) {
    struct Note {
        int at_ms;
        bool playing;
    };
    struct Case {
        const char* what;
        std::vector<Note> notes;
        int read_at_ms;
        std::uint64_t played_ms;
    };
    // Times are milliseconds from one origin. In "two spans", 0 to 1000 and 5000 to 5250 add up to
    // 1250; in "a running span", the read at 4200 less the start at 1000 gives 3200.
    const std::vector<Case> cases = {
        {"nothing played", {{0, false}}, 9000, 0},
        {"one span", {{1000, true}, {3500, false}}, 9000, 2500},
        {"a start while playing keeps the first", {{1000, true}, {2000, true}, {4000, false}}, 9000, 3000},
        {"a stop while stopped adds nothing", {{1000, false}, {2000, true}, {2500, false}, {3000, false}}, 9000, 500},
        {"two spans", {{0, true}, {1000, false}, {5000, true}, {5250, false}}, 9000, 1250},
        {"a running span counts up to the read", {{1000, true}}, 4200, 3200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new state for each case, so its total starts at zero.
        auto state = testing::state_in(dir_, std::nullopt);
        const Clock::time_point origin{};
        for (const auto& note : c.notes)
            state->note_playing(note.playing, origin + std::chrono::milliseconds(note.at_ms));
        EXPECT_EQ(state->played_ms(origin + std::chrono::milliseconds(c.read_at_ms)), c.played_ms);
    }
}

// The task looks at the player only when the player says it changed, as the program's change
// callback does; between changes nothing wakes it, and the time still comes out exact.
TEST_F(TelemetryTask, CountsPlayedTimeFromThePlayersChangesAlone) {
    auto state = testing::state_in(dir_, std::nullopt);
    auto changes = std::make_shared<ManualWakes>();
    ManualClock clock;
    // The callback returns once the task has handled the change and sleeps again. Without the
    // second call the test could advance the clock before the task had read it, and the totals
    // would vary.
    auto player = std::make_shared<Player>(
        [&](PlayerState) {
            changes->wake();
            changes->wait_until_waiting();
        },
        std::make_shared<SoundfontCell>());
    auto set_playing = [&](bool playing) { player->update([&](PlayerShared& shared) { shared.playing = playing; }); };
    runtime().spawn(count_played_time(state, playing_flag_of(player), changes, clock.reader()));
    // Lets the task reach its first sleep before the clock moves.
    changes->wait_until_waiting();

    clock.advance(1s);
    set_playing(true);
    clock.advance(1500ms);
    player->notify(player->state());  // the player thread's publishes while playing
    clock.advance(1000ms);
    player->notify(player->state());
    clock.advance(500ms);
    set_playing(false);
    // 1500 + 1000 + 500. The second before the start does not count, and the two publishes while
    // playing neither restart the span nor count it twice.
    EXPECT_EQ(state->played_ms(clock.now()), 3000u);

    clock.advance(10min);
    EXPECT_TRUE(changes->waiting());
    EXPECT_EQ(state->played_ms(clock.now()), 3000u) << "a stopped player adds nothing";

    set_playing(true);
    clock.advance(1200ms);
    // 3000 from the first span plus 1200 of the one still running, which `played_ms` measures up
    // to the time it is given.
    EXPECT_EQ(state->played_ms(clock.now()), 4200u) << "read at exit while playing";
    set_playing(false);
    clock.advance(1s);
    EXPECT_EQ(state->played_ms(clock.now()), 4200u);
}

LoopbackServer answering_ok() { return LoopbackServer(testing::answer_ok); }

void capture_numbered(const std::shared_ptr<TelemetryState>& state, int from, int to) {
    for (int i = from; i < to; ++i) capture_event_into(state, fmt::format("event_{}", i), nlohmann::json::object());
}

std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i) names.push_back(fmt::format("event_{}", i));
    return names;
}

TEST_F(TelemetryTask, SendsWhatWaitsOnceTheFirstEventHasWaitedItsDelay) {
    auto server = answering_ok();
    auto state = testing::state_in(dir_, testing::loopback_endpoint(server));
    // `queued` tells the task that events have arrived, `due` that their delay is over. Capturing
    // rings neither, so the test does both.
    auto queued = std::make_shared<ManualWakes>();
    auto due = std::make_shared<ManualWakes>();

    capture_numbered(state, 0, 2);  // before the start, as the start's own report
    runtime().spawn(send_waiting_events(state, queued, due));
    due->wait_until_waiting();
    EXPECT_FALSE(queued->waiting()) << "events already waiting need no ring";
    EXPECT_TRUE(server.requests().empty());

    due->wake();
    // The task returns to `queued` after its send has finished, so the server's list is complete
    // here.
    queued->wait_until_waiting();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(batch_event_names(server.requests()[0]), numbered(0, 2));

    capture_numbered(state, 2, 3);
    queued->wake();
    due->wait_until_waiting();
    // Joins while the delay is running and without a ring of its own; no request may go out until
    // `due` is woken.
    capture_numbered(state, 3, 4);
    EXPECT_EQ(server.requests().size(), 1u);
    due->wake();
    queued->wait_until_waiting();
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(batch_event_names(server.requests()[1]), numbered(2, 4)) << "later events join the first's batch";

    // A ring left over from events another send already took.
    queued->wake();
    // The task waits out the delay even after a stale ring, so without this wake it would not come
    // back to `queued`.
    due->wake();
    queued->wait_until_waiting();
    EXPECT_EQ(server.requests().size(), 2u) << "an empty queue makes no request";
}

}  // namespace
}  // namespace vorneth::telemetry
