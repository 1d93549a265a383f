#pragma once
// A poll clock for the "player" thread that the test steps by hand.
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/player/engine.h"

namespace vorneth::testing {

// Polls only when the test steps them; each poll moves the clock on by one poll interval.
class ManualPolls : public PlayerThread::PollClock {
public:
    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void wait_for_next_poll() override {
        std::unique_lock lock(mutex_);
        ++polls_done_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return granted_ > 0 || stopping_; });
        if (granted_ == 0) return;
        --granted_;
        now_ += kPollInterval;
    }
    void wake() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    // Lets `count` more polls run and returns once they are done (0: once the first one is).
    void step(std::size_t count) {
        std::unique_lock lock(mutex_);
        released_ += count;
        granted_ += count;
        changed_.notify_all();
        changed_.wait(lock, [&] { return polls_done_ > released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point now_ = Clock::now();
    std::size_t polls_done_ = 0;
    std::size_t released_ = 0;
    std::size_t granted_ = 0;
    bool stopping_ = false;
};

// More than a second of polls: the quick attempts and at least one of the slow ones.
constexpr std::size_t kPollsPastASlowRetry = 40;

}  // namespace vorneth::testing
