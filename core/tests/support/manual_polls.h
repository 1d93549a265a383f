#pragma once
// A poll clock for the "player" thread that the test steps by hand.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/player/engine.h"

namespace vorneth::testing {

// Polls only when the test steps them; each poll moves the clock on by one poll interval. A wait
// for the doorbell counts as a poll too (the test steps past it), and is told apart in `waits`.
class ManualPolls : public PlayerThread::PollClock {
public:
    enum class Wait { poll, ring };

    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void wait_for_next_poll() override { wait(Wait::poll); }
    void wait_for_ring(const Doorbell&, std::uint32_t) override { wait(Wait::ring); }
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
    // How the thread has waited after each poll so far.
    std::vector<Wait> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    void wait(Wait kind) {
        std::unique_lock lock(mutex_);
        waits_.push_back(kind);
        ++polls_done_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return granted_ > 0 || stopping_; });
        if (granted_ == 0) return;
        --granted_;
        now_ += kPollInterval;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point now_ = Clock::now();
    std::size_t polls_done_ = 0;
    std::size_t released_ = 0;
    std::size_t granted_ = 0;
    bool stopping_ = false;
    std::vector<Wait> waits_;
};

// More than a second of polls: the quick attempts and at least one of the slow ones.
constexpr std::size_t kPollsPastASlowRetry = 40;

}  // namespace vorneth::testing
