#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/tests/support/manual_idle.h"
#include "base/thread.h"

namespace vorneth {
namespace {

using namespace std::chrono_literals;

// Work that holds its worker until the test opens the gate, counting how many hold one at once.
class Gate {
public:
    std::function<void()> task() {
        return [this] {
            std::unique_lock lock(mutex_);
            peak_ = std::max(peak_, ++held_);
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --held_;
            ++done_;
            changed_.notify_all();
        };
    }
    void wait_until_held(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_ >= count; });
    }
    void wait_until_done(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::size_t peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    std::size_t done() {
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    std::size_t done_ = 0;
    bool open_ = false;
};

std::string name_of_worker_running(WorkerPool& pool) {
    std::promise<std::string> name;
    pool.post([&] { name.set_value(current_thread_name()); });
    return name.get_future().get();
}

TEST(WorkerPoolTest, WorkersStartOnlyWhenEveryRunningOneIsBusy) {
    auto idle = std::make_shared<testing::ManualIdle>();
    Gate gate;  // outlives the pool, whose closing waits for the gated work
    WorkerPool pool("unit", 4, idle);
    EXPECT_EQ(pool.threads(), 0u);

    EXPECT_EQ(name_of_worker_running(pool), "unit-0");
    idle->wait_until_idle(1);
    // An idle worker takes the next piece instead of a new thread.
    EXPECT_EQ(name_of_worker_running(pool), "unit-0");
    EXPECT_EQ(pool.threads(), 1u);

    idle->wait_until_idle(1);
    pool.post(gate.task());
    pool.post(gate.task());
    gate.wait_until_held(2);
    EXPECT_EQ(pool.threads(), 2u);
    gate.open();
}

TEST(WorkerPoolTest, TheWorkerIdleTheShortestTimeTakesTheNextPiece) {
    auto idle = std::make_shared<testing::ManualIdle>();
    std::vector<std::string> names(3);
    std::vector<Gate> gates(3);
    WorkerPool pool("unit", 3, idle);
    for (std::size_t i = 0; i < gates.size(); ++i) {
        pool.post([&, i, task = gates[i].task()] {
            names[i] = current_thread_name();
            task();
        });
        gates[i].wait_until_held(1);
    }
    // Neither the first to go idle nor the newest thread: only the order of going idle decides.
    const std::size_t order[] = {0, 2, 1};
    for (std::size_t n = 0; n < 3; ++n) {
        gates[order[n]].open();
        idle->wait_until_idle(n + 1);
    }
    EXPECT_EQ(name_of_worker_running(pool), names[1]);
    idle->wait_until_idle(3);
    EXPECT_EQ(name_of_worker_running(pool), names[1]);
}

TEST(WorkerPoolTest, NoMoreWorkersRunThanTheBoundAndQueuedWorkWaitsForThem) {
    Gate gate;
    WorkerPool pool("unit", 2, std::make_shared<testing::ManualIdle>());
    for (int i = 0; i < 6; ++i) pool.post(gate.task());
    gate.wait_until_held(2);
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(gate.done(), 0u);

    gate.open();
    gate.wait_until_done(6);
    EXPECT_EQ(gate.peak(), 2u);
    EXPECT_EQ(pool.threads(), 2u);
}

TEST(WorkerPoolTest, IdleWorkersEndAndLaterWorkStartsANewOne) {
    auto idle = std::make_shared<testing::ManualIdle>();
    Gate gate;
    WorkerPool pool("unit", 3, idle);
    for (int i = 0; i < 3; ++i) pool.post(gate.task());
    gate.wait_until_held(3);
    gate.open();
    idle->wait_until_idle(3);

    idle->end_spells();
    EXPECT_EQ(pool.threads(), 0u);

    EXPECT_EQ(name_of_worker_running(pool), "unit-3");
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPoolTest, ARealIdleSpellEndsItsWorker) {
    WorkerPool pool("unit", 1, WorkerPool::idle_for(0ms));
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    ran.get_future().get();
    // The only way to see the worker end is the pool's own count; its spell of 0 ends at once.
    while (pool.threads() != 0) std::this_thread::yield();
    EXPECT_EQ(name_of_worker_running(pool), "unit-1");
}

TEST(WorkerPoolTest, ClosingRunsTheQueuedWorkFirst) {
    Gate gate;
    std::vector<int> ran;
    {
        WorkerPool pool("unit", 1, std::make_shared<testing::ManualIdle>());
        pool.post(gate.task());
        for (int i = 0; i < 3; ++i) pool.post([&ran, i] { ran.push_back(i); });
        gate.wait_until_held(1);
        gate.open();
    }
    EXPECT_EQ(gate.done(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(WorkerPoolTest, AnEscapedErrorReachesTheFatalHookAndTheWorkerGoesOn) {
    std::promise<FatalInfo> reported;
    set_fatal_hook([&](const FatalInfo& info) { reported.set_value(info); });
    WorkerPool pool("unit", 1, std::make_shared<testing::ManualIdle>());
    pool.post([] { fatal("decode failed"); });
    const FatalInfo info = reported.get_future().get();
    set_fatal_hook(nullptr);
    EXPECT_EQ(info.message, "decode failed");
    EXPECT_EQ(info.thread, "unit-0");
    EXPECT_EQ(name_of_worker_running(pool), "unit-0");
}

}  // namespace
}  // namespace vorneth
