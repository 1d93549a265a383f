#include "base/worker_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"

namespace vorneth {

namespace {

constexpr std::string_view kTarget = "vorneth::worker_pool";

class RealIdleTimer : public WorkerPool::IdleTimer {
public:
    explicit RealIdleTimer(std::chrono::milliseconds spell) : spell_(spell) {}
    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake) override {
        return wake.wait_for(lock, spell_) == std::cv_status::timeout;
    }

private:
    std::chrono::milliseconds spell_;
};

}  // namespace

// Shared with the workers, so the last of them may still unlock it after the pool is gone.
struct WorkerPool::State {
    std::string name;
    std::size_t max_threads;
    std::shared_ptr<IdleTimer> idle_timer;
    std::mutex mutex;
    std::condition_variable wake;   // work queued, or the pool is closing
    std::condition_variable ended;  // a worker ended
    std::deque<std::function<void()>> queue;
    std::size_t live = 0;
    std::size_t idle = 0;
    std::size_t started = 0;  // numbers the workers' names
    bool closing = false;

    // A worker's body: runs queued work until the pool closes or an idle spell ends.
    void work_until_idle();
};

namespace {

void run_reporting(std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        report_fatal(std::current_exception());
    }
}

}  // namespace

void WorkerPool::State::work_until_idle() {
    std::unique_lock lock(mutex);
    for (;;) {
        if (!queue.empty()) {
            auto work = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            run_reporting(work);
            work = nullptr;  // its captures are released outside the lock
            lock.lock();
            continue;
        }
        if (closing) break;
        ++idle;
        const bool spell_over = idle_timer->wait(lock, wake);
        --idle;
        if (spell_over && queue.empty()) break;
    }
    --live;
    ended.notify_all();
}

std::shared_ptr<WorkerPool::IdleTimer> WorkerPool::idle_for(std::chrono::milliseconds spell) {
    return std::make_shared<RealIdleTimer>(spell);
}

WorkerPool::WorkerPool(std::string name, std::size_t max_threads, std::shared_ptr<IdleTimer> idle)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->max_threads = std::max<std::size_t>(1, max_threads);
    state_->idle_timer = std::move(idle);
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
    state_->ended.wait(lock, [&] { return state_->live == 0; });
}

void WorkerPool::post(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(work));
    // Each idle worker takes one piece; a piece beyond them gets a worker of its own.
    if (state_->queue.size() <= state_->idle || state_->live >= state_->max_threads) {
        state_->wake.notify_one();
        return;
    }
    try {
        // Started under the lock, so the new worker counts before another post looks.
        spawn_thread(fmt::format("{}-{}", state_->name, state_->started),
                     [state = state_] { state->work_until_idle(); });
    } catch (const std::exception& error) {
        if (state_->live == 0) {
            state_->queue.pop_back();
            throw;
        }
        // A running worker takes the piece once it is free.
        log::warn(kTarget, "{}: {}", state_->name, error_text(error));
        return;
    }
    ++state_->started;
    ++state_->live;
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

}  // namespace vorneth
