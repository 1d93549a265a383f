/*
 * Runs the runtime on real threads and checks what crosses between a task, the io worker and the
 * blocking pool. Each test builds its own Runtime and, where it needs a task's result, blocks the
 * test thread in wait until the coroutine is done. The last two tests also install a fatal hook
 * that fills a promise, and then give the same runtime more work to show that it outlived the
 * error.
 */
#include "app/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "base/tests/support/manual_idle.h"

namespace vorneth {
namespace {

using namespace std::chrono_literals;

// Call it from outside the runtime's worker: with one worker, a task waiting for itself in here
// could never run. An exception that escapes the task comes out of get().
template <typename T>
T wait(Runtime& runtime, asio::awaitable<T> task) {
    auto done = asio::co_spawn(runtime.io(), std::move(task), asio::use_future);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
}

TEST(RuntimeTest, BlockingWorkRunsOnThePoolAndHandsBackItsResultOrError) {
    Runtime runtime(1, 2);
    // The closure is a named local because the coroutine reaches its captures through it, so it
    // must outlive the task.
    auto task = [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto on_pool = [] { return std::this_thread::get_id(); };
        const std::thread::id pool_thread = co_await runtime.run_blocking(on_pool);
        // After the co_await the task is back on the io worker, so this id is the worker's and not
        // the pool's.
        co_return std::pair{std::this_thread::get_id(), pool_thread};
    };
    auto [task_thread, pool_thread] = wait(runtime, task());
    EXPECT_NE(task_thread, pool_thread);

    auto failing = [&]() -> asio::awaitable<std::string> {
        try {
            // Thrown on the pool's thread, carried over as an exception_ptr and rethrown at the
            // co_await with its type kept, which lets the catch below match.
            auto work = []() -> int { throw Error("disk full"); };
            co_await runtime.run_blocking(work);
            co_return "no error";
        } catch (const Error& e) {
            co_return e.what();
        }
    };
    EXPECT_EQ(wait(runtime, failing()), "disk full");
}

TEST(RuntimeTest, BlockingWorkMayBeMoveOnlyOrReturnNothing) {
    Runtime runtime(1, 1);
    auto task = [&]() -> asio::awaitable<int> {
        auto owned = std::make_unique<int>(6);
        // The capture makes the closure move-only. The explicit move is needed because a captured
        // variable is not moved implicitly on return.
        auto take = [owned = std::move(owned)]() mutable { return std::move(owned); };
        std::unique_ptr<int> result = co_await runtime.run_blocking(std::move(take));
        int seen = 0;
        // References into the coroutine are valid here, since its frame is only suspended while
        // the pool works. The 6 that came back gives 6 + 1 = 7.
        auto touch = [&seen, &result] { seen = *result + 1; };
        co_await runtime.run_blocking(touch);
        co_return seen;
    };
    EXPECT_EQ(wait(runtime, task()), 7);
}

TEST(RuntimeTest, IdleBlockingThreadsEndAndShutdownRunsQueuedWork) {
    auto idle = std::make_shared<testing::ManualIdle>();
    // Outlives the inner block, whose end still runs jobs that count here.
    std::atomic<int> ran = 0;
    {
        Runtime runtime(1, 2, idle);
        EXPECT_EQ(runtime.blocking_threads(), 0u);
        auto two = [&]() -> asio::awaitable<void> {
            auto one = [&] { ++ran; };
            co_await runtime.run_blocking(one);
            co_await runtime.run_blocking(one);
        };
        wait(runtime, two());
        // The second piece may have come while the first one's worker was not yet idle, and
        // started another.
        idle->wait_until_idle(runtime.blocking_threads());
        idle->end_spells();
        EXPECT_EQ(runtime.blocking_threads(), 0u);

        // Nothing waits for these five. Leaving the block destroys the runtime, which finishes its
        // queue first, so the total is 2 + 5 = 7.
        for (int i = 0; i < 5; ++i) runtime.post_blocking([&] { ++ran; });
    }
    EXPECT_EQ(ran, 7);
}

TEST(RuntimeTest, EscapedTaskErrorReachesTheFatalHookAndTheWorkerGoesOn) {
    std::promise<FatalInfo> reported;
    // A promise takes one value, so the hook must be called just once.
    set_fatal_hook([&](const FatalInfo& info) { reported.set_value(info); });
    Runtime runtime(1, 1);

    runtime.spawn([]() -> asio::awaitable<void> {
        // Raised when the worker runs the body, not at the call: the co_return below makes this
        // lambda a coroutine. It captures nothing, so its temporary closure may die before the
        // body starts.
        fatal("task broke");
        co_return;
    }());
    auto info = reported.get_future();
    ASSERT_EQ(info.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(info.get().message, "task broke");
    set_fatal_hook(nullptr);

    // The runtime has a single io worker, so an answer shows that this very thread survived the
    // error.
    auto still_running = []() -> asio::awaitable<int> { co_return 7; };
    EXPECT_EQ(wait(runtime, still_running()), 7);
}

TEST(RuntimeTest, FatalErrorOnTheBlockingPoolReachesTheHookAndThePoolGoesOn) {
    std::promise<FatalInfo> reported;
    set_fatal_hook([&](const FatalInfo& info) { reported.set_value(info); });
    Runtime runtime(1, 1);
    runtime.post_blocking([] { fatal("spawn recording thread"); });
    auto info = reported.get_future();
    ASSERT_EQ(info.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(info.get().message, "spawn recording thread");
    set_fatal_hook(nullptr);

    std::promise<int> next;
    runtime.post_blocking([&] { next.set_value(7); });
    auto value = next.get_future();
    ASSERT_EQ(value.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(value.get(), 7);
}

}  // namespace
}  // namespace vorneth
