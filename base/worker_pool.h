#pragma once
// A pool of named threads that start when work arrives and every running one is busy, up to a
// bound, and end after an idle spell: an idle program holds none of them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vorneth {

class WorkerPool {
public:
    // Decides when an idle worker ends. `wait` is called with the pool's lock held.
    class IdleTimer {
    public:
        virtual ~IdleTimer() = default;
        // Waits on `wake` under `lock` until it is notified or the idle spell is over; true when
        // the spell is over (the worker ends unless work came meanwhile).
        virtual bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake) = 0;
    };
    // Ends a worker once it has had no work for `spell` of real time.
    static std::shared_ptr<IdleTimer> idle_for(std::chrono::milliseconds spell);

    // Workers are named "`name`-N"; at most `max_threads` run at once (at least one).
    WorkerPool(std::string name, std::size_t max_threads, std::shared_ptr<IdleTimer> idle);
    // Lets the workers run every queued piece of work, then waits for all of them to end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `work` for the next free worker, starting one when none is free and the bound
    // allows. An exception escaping `work` goes to the fatal-error hook and the worker goes on.
    // Throws Error when no worker runs and none can be started (the work is not kept).
    void post(std::function<void()> work);

    // Workers running now, busy or idle.
    std::size_t threads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vorneth
