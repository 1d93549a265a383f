#include "base/worker_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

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
    // An idle worker's own wake-up, so that work goes to the one idle the shortest time: a
    // sequence of short jobs keeps one thread and its caches warm, and the others reach the
    // end of their idle spell.
    struct Idler {
        std::condition_variable wake;
        bool woken = false;  // taken off `idlers` by a post or the pool's closing
    };

    std::string name;
    std::size_t max_threads;
    std::shared_ptr<IdleTimer> idle_timer;
    std::mutex mutex;
    std::condition_variable ended;  // a worker ended
    std::deque<std::function<void()>> queue;
    std::vector<Idler*> idlers;  // the most recently idle last
    std::size_t waking = 0;      // woken idlers that have not yet looked at the queue
    std::size_t live = 0;
    std::size_t started = 0;  // numbers the workers' names
    bool closing = false;

    // A worker's body: runs queued work until the pool closes or an idle spell ends.
    void work_until_idle();
    // Wakes the most recently idle worker, if any.
    void wake_one();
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
        Idler self;
        idlers.push_back(&self);
        const bool spell_over = idle_timer->wait(lock, self.wake);
        if (self.woken) {
            --waking;
        } else {
            idlers.erase(std::find(idlers.begin(), idlers.end(), &self));
        }
        if (spell_over && queue.empty()) break;
    }
    --live;
    ended.notify_all();
}

void WorkerPool::State::wake_one() {
    if (idlers.empty()) return;
    Idler* top = idlers.back();
    idlers.pop_back();
    top->woken = true;
    ++waking;
    top->wake.notify_one();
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
    while (!state_->idlers.empty()) state_->wake_one();
    state_->ended.wait(lock, [&] { return state_->live == 0; });
}

void WorkerPool::post(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(work));
    // Each idle worker takes one piece; a piece beyond them gets a worker of its own.
    if (state_->queue.size() <= state_->idlers.size() + state_->waking || state_->live >= state_->max_threads) {
        state_->wake_one();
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
