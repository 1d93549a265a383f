#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "core/player/engine.h"
#include "core/tests/support/manual_polls.h"
#include "platform/audio/offline.h"

namespace vorneth {
namespace {

using namespace std::chrono_literals;
using platform::audio::OfflineHost;
using platform::audio::StreamConfig;
using testing::kPollsPastASlowRetry;
using testing::ManualPolls;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Counts the publications that came from the "player" thread.
struct Publications {
    std::mutex mutex;
    std::size_t from_thread = 0;
    std::size_t from_callers = 0;

    Player::ChangeCallback callback() {
        return [this](PlayerState) {
            std::lock_guard lock(mutex);
            (current_thread_name() == "player" ? from_thread : from_callers)++;
        };
    }
    std::size_t thread_count() {
        std::lock_guard lock(mutex);
        return from_thread;
    }
};

TEST(PlayerThread, KeepsRetryingWithoutADeviceAndOpensItWhenItAppears) {
    auto host = std::make_shared<OfflineHost>(StreamConfig{48000, 2}, 480);
    host->set_present(false);
    auto player = std::make_shared<Player>(nullptr, std::make_shared<SoundfontCell>());
    auto polls = std::make_shared<ManualPolls>();
    PlayerThread thread(player, host, polls);
    polls->step(kPollsPastASlowRetry);
    EXPECT_EQ(host->output_streams_built(), 0u);
    player->toggle();  // commands keep working without sound
    player->set_speed(1.5);
    EXPECT_EQ(player->state().speed, 1.5);

    struct Failure {
        const char* name;
        std::function<void()> inject;
    };
    const std::vector<Failure> failures = {
        {"config", [&] { host->fail_config("device busy"); }},
        {"build", [&] { host->fail_build("format refused"); }},
    };
    for (const auto& f : failures) {
        f.inject();
        host->set_present(true);
        polls->step(kPollsPastASlowRetry);
        EXPECT_EQ(host->output_streams_built(), 0u) << f.name;
        host->fail_config(std::nullopt);
        host->fail_build(std::nullopt);
        host->set_present(false);
    }

    host->set_present(true);
    polls->step(kPollsPastASlowRetry);
    EXPECT_TRUE(host->output_playing());
    EXPECT_EQ(host->output_streams_built(), 1u);
    EXPECT_FALSE(player->rebuild_flag()->load());
}

TEST(PlayerThread, RebuildsAfterAStreamErrorAndPlaysOnFromTheSamePosition) {
    auto host = std::make_shared<OfflineHost>(StreamConfig{48000, 2}, 480);
    auto player = std::make_shared<Player>(nullptr, std::make_shared<SoundfontCell>());
    player->update([](PlayerShared& s) {
        s.duration_ms = 10000;
        s.wait_left = s.wait_right = false;
    });
    PlayerThread thread(player, host);
    ASSERT_TRUE(eventually([&] { return host->output_playing(); }));
    player->toggle();
    host->pull(50);  // 500 ms
    EXPECT_DOUBLE_EQ(player->state().position_ms, 500);

    host->break_output("device unplugged");
    EXPECT_TRUE(host->pull(1).empty());
    ASSERT_TRUE(eventually([&] { return host->output_streams_built() == 2 && host->output_playing(); }));
    host->pull(10);
    EXPECT_DOUBLE_EQ(player->state().position_ms, 600);
}

TEST(PlayerThread, PublishesWhilePlayingAndOnceAfterAQuietChange) {
    Publications publications;
    auto host = std::make_shared<OfflineHost>(StreamConfig{48000, 2}, 480);
    host->set_present(false);  // the clock stays put: only the thread's polling is measured
    auto player = std::make_shared<Player>(publications.callback(), std::make_shared<SoundfontCell>());
    player->update([](PlayerShared& s) { s.duration_ms = 10000; });
    auto polls = std::make_shared<ManualPolls>();
    PlayerThread thread(player, host, polls);

    polls->step(0);
    EXPECT_EQ(publications.thread_count(), 1u);  // the first poll always publishes
    polls->step(9);
    EXPECT_EQ(publications.thread_count(), 1u);  // paused and unchanged: nothing

    // A change the render callback made (no publication of its own) goes out once.
    {
        std::lock_guard lock(player->shared()->mutex);
        player->shared()->data.version += 1;
    }
    player->shared()->changed.ring();
    polls->step(1);
    EXPECT_EQ(publications.thread_count(), 2u);
    polls->step(5);
    EXPECT_EQ(publications.thread_count(), 2u);

    player->toggle();
    const std::size_t before = publications.thread_count();
    polls->step(30);
    EXPECT_EQ(publications.thread_count() - before, 30u);  // every poll while playing
    // Without a device the thread polls to retry; with one it polls only while playing.
    const auto waits = polls->waits();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), ManualPolls::Wait::ring), 0);
}

// Waits like the real clock but counts them; its polls take a millisecond, not 33.
class CountingClock : public PlayerThread::PollClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    void wait_for_next_poll() override {
        ++polls;
        std::this_thread::sleep_for(1ms);
    }
    void wait_for_ring(const Doorbell& bell, std::uint32_t seen) override {
        ++ring_waits;
        bell.wait_past(seen);
    }
    void wake() override {}

    std::atomic<std::size_t> polls{0};
    std::atomic<std::size_t> ring_waits{0};
};

TEST(PlayerThread, SleepsWhileNothingPlaysUntilTheRecordChanges) {
    Publications publications;
    auto host = std::make_shared<OfflineHost>(StreamConfig{48000, 2}, 480);
    auto player = std::make_shared<Player>(publications.callback(), std::make_shared<SoundfontCell>());
    player->update([](PlayerShared& s) {
        s.duration_ms = 10000;
        s.wait_left = s.wait_right = false;
    });
    auto clock = std::make_shared<CountingClock>();
    {
        PlayerThread thread(player, host, clock);
        ASSERT_TRUE(eventually([&] { return clock->ring_waits == 1; }));
        EXPECT_EQ(clock->polls, 0u);  // the output opened at the first poll
        EXPECT_EQ(publications.thread_count(), 1u);

        struct Change {
            const char* name;
            std::function<void()> make;
        };
        const std::vector<Change> changes = {
            {"a command", [&] { player->set_speed(0.5); }},
            // A strike keeps the polls going while its onset counts (see the onset window test).
            {"a key let go", [&] { player->release(60); }},
            {"a device error", [&] { host->break_output("device unplugged"); }},
        };
        for (std::size_t i = 0; i < changes.size(); ++i) {
            changes[i].make();
            EXPECT_TRUE(eventually([&] { return clock->ring_waits == i + 2; })) << changes[i].name;
        }
        EXPECT_EQ(host->output_streams_built(), 2u);  // the broken stream was replaced at once
        EXPECT_EQ(clock->polls, 0u);

        player->toggle();
        EXPECT_TRUE(eventually([&] { return clock->polls > 10 && publications.thread_count() > 10; }));
        player->pause();
        EXPECT_TRUE(eventually([&] { return clock->ring_waits == changes.size() + 2; }));
    }  // stopping wakes the sleeping thread: the join returns
}

// The keyboard shows which keys of a waited chord still count; one that leaves the onset window
// must go out of the next state even while nothing plays and the thread would otherwise sleep.
TEST(PlayerThread, PublishesWhenAnOnsetLeavesTheWindow) {
    std::mutex mutex;
    std::vector<PlayerState> states;
    auto host = std::make_shared<OfflineHost>(StreamConfig{48000, 2}, 480);
    auto player = std::make_shared<Player>(
        [&](PlayerState state) {
            std::lock_guard lock(mutex);
            states.push_back(std::move(state));
        },
        std::make_shared<SoundfontCell>());
    auto polls = std::make_shared<ManualPolls>();
    PlayerThread thread(player, host, polls);
    polls->step(0);
    player->update([&](PlayerShared& s) { s.record_onset(60, polls->now()); });
    const auto last = [&] {
        std::lock_guard lock(mutex);
        return std::make_pair(states.size(), states.back().struck);
    };
    const std::size_t polls_in_window = kOnsetWindow / PlayerThread::PollClock::kPollInterval;
    polls->step(polls_in_window);
    const auto [count, struck] = last();
    EXPECT_EQ(struck, std::vector<std::uint8_t>{60});
    polls->step(1);
    EXPECT_EQ(last().first, count + 1);
    EXPECT_TRUE(last().second.empty());
    polls->step(5);
    EXPECT_EQ(last().first, count + 1);
    // Asleep before the strike and again once it has gone; polling only while it counted.
    using Wait = ManualPolls::Wait;
    const std::vector<Wait> waits = polls->waits();
    ASSERT_GE(waits.size(), polls_in_window + 3);
    EXPECT_EQ(waits.front(), Wait::ring);
    EXPECT_EQ(waits[1], Wait::poll);
    EXPECT_EQ(waits.back(), Wait::ring);
}

TEST(FailureLogThrottle, FirstChangeAndOncePerMinute) {
    FailureLogThrottle throttle;
    const auto t0 = FailureLogThrottle::Clock::now();
    struct Step {
        const char* message;
        std::chrono::seconds at;
        bool logged;
    };
    const std::vector<Step> steps = {
        {"no output device", 0s, true},     {"no output device", 1s, false},   {"no output device", 59s, false},
        {"output config: busy", 60s, true}, {"no output device", 61s, true},   {"no output device", 100s, false},
        {"no output device", 121s, true},   {"no output device", 122s, false},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(throttle.should_log(step.message, t0 + step.at), step.logged)
            << step.message << " at " << step.at.count();
    }
    throttle.clear();  // a working device in between: the next failure is news
    EXPECT_TRUE(throttle.should_log("no output device", t0 + 123s));
}

TEST(OutputRetry, QuickAttemptsThenOncePerSecondUntilAStreamWorks) {
    OutputRetry retry;
    const auto t0 = OutputRetry::Clock::now();
    enum class Outcome { failed, succeeded };
    struct Step {
        std::chrono::milliseconds at;
        bool due;
        Outcome outcome;
    };
    // Polls every 33 ms; only the attempts that are due have an outcome.
    const std::vector<Step> steps = {
        {0ms, true, Outcome::failed},
        {33ms, true, Outcome::failed},
        {66ms, true, Outcome::failed},
        {99ms, false, Outcome::failed},
        {1065ms, false, Outcome::failed},
        {1066ms, true, Outcome::failed},
        {1099ms, false, Outcome::failed},
        {2066ms, true, Outcome::succeeded},
        // A stream error after a working stream: quick attempts again.
        {5000ms, true, Outcome::failed},
        {5033ms, true, Outcome::failed},
        {5066ms, true, Outcome::failed},
        {5099ms, false, Outcome::failed},
    };
    for (const auto& step : steps) {
        const auto now = t0 + step.at;
        ASSERT_EQ(retry.due(now), step.due) << "at " << step.at.count() << " ms";
        if (!step.due) continue;
        if (step.outcome == Outcome::failed) retry.failed(now);
        if (step.outcome == Outcome::succeeded) retry.succeeded();
    }
}

}  // namespace
}  // namespace vorneth
