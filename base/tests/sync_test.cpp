#include "base/sync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace vorneth {
namespace {

TEST(Mutex, GuardsDataAcrossThreads) {
    Mutex<int> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) ++*counter.lock();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.lock(), 40000);
    EXPECT_FALSE(counter.is_poisoned());
}

TEST(Mutex, AnExceptionThroughAGuardPoisonsIt) {
    Mutex<std::vector<int>> items(std::vector<int>{1});
    try {
        auto guard = items.lock();
        guard->push_back(2);
        throw std::runtime_error("failed halfway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(items.is_poisoned());
    EXPECT_THROW(items.lock(), PoisonedError);
    try {
        items.lock();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
    }
    EXPECT_EQ(items.lock_ignoring_poison()->size(), 2u);
}

TEST(Mutex, AGuardTakenDuringUnwindingIsNotPoisonedByIt) {
    // A destructor that locks while some other exception is in flight must not poison the mutex.
    Mutex<int> value;
    struct LocksOnUnwind {
        Mutex<int>& value;
        ~LocksOnUnwind() { *value.lock() = 7; }
    };
    try {
        LocksOnUnwind locker{value};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(*value.lock(), 7);
}

TEST(Mutex, AFatalErrorOnANamedThreadPoisonsWhatItHeld) {
    Mutex<int> shared;
    set_fatal_hook([](const FatalInfo&) {});
    auto thread = spawn_thread("poisoner", [&] {
        auto guard = shared.lock();
        *guard = 1;
        fatal("gave up inside");
    });
    thread.join();
    set_fatal_hook(nullptr);
    EXPECT_THROW(shared.lock(), PoisonedError);
}

}  // namespace
}  // namespace vorneth
