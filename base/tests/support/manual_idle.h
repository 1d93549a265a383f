#pragma once
// An idle timer for WorkerPool that the test runs by hand: idle spells end only when it says so.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/worker_pool.h"

namespace vorneth::testing {

class ManualIdle : public WorkerPool::IdleTimer {
public:
    bool wait(std::unique_lock<std::mutex>& pool_lock, std::condition_variable& wake) override {
        std::size_t spell;
        {
            std::lock_guard lock(mutex_);
            pool_mutex_ = pool_lock.mutex();
            wakes_.push_back(&wake);
            spell = spells_ended_;
            ++waiting_;
            changed_.notify_all();
        }
        wake.wait(pool_lock);
        std::lock_guard lock(mutex_);
        wakes_.erase(std::find(wakes_.begin(), wakes_.end(), &wake));
        --waiting_;
        changed_.notify_all();
        return spells_ended_ != spell;
    }

    // Returns once `count` workers wait for work.
    void wait_until_idle(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }

    // Ends the idle spell of every worker waiting now and returns once they have all woken.
    void end_spells() {
        std::mutex* pool_mutex;
        {
            std::lock_guard lock(mutex_);
            pool_mutex = pool_mutex_;
        }
        if (pool_mutex == nullptr) return;
        // The pool's lock first, as in wait(): a worker between its check and its wait holds it.
        std::unique_lock pool_lock(*pool_mutex);
        std::unique_lock lock(mutex_);
        ++spells_ended_;
        for (std::condition_variable* wake : wakes_) wake->notify_all();
        pool_lock.unlock();
        changed_.wait(lock, [&] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::mutex* pool_mutex_ = nullptr;
    std::vector<std::condition_variable*> wakes_;  // of the workers waiting now
    std::size_t waiting_ = 0;
    std::size_t spells_ended_ = 0;
};

}  // namespace vorneth::testing
