#include "app/runtime/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace vorneth {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, std::shared_ptr<WorkerPool::IdleTimer> idle)
    : guard_(asio::make_work_guard(io_)), blocking_("blocking", blocking_threads, std::move(idle)) {
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.push_back(spawn_thread(fmt::format("async-{}", i), [this] { io_.run(); }));
    }
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](const std::exception_ptr& error) {
        if (error) report_fatal(error);
    });
}

void Runtime::post_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }

Runtime& runtime() {
    // Never destroyed: tasks such as the analytics ticker live until the process ends, and
    // exit paths end the process without unwinding static objects.
    // One worker: the tasks and servers mostly wait, and hand anything slow to the blocking pool.
    // With a second one, Asio hands its event loop from thread to thread on every event, two
    // wake-ups for each request of a keep-alive connection.
    static Runtime* const instance = [] {
        const std::size_t cores = std::thread::hardware_concurrency();
        return new Runtime(1, std::max<std::size_t>(cores, 8));
    }();
    return *instance;
}

}  // namespace vorneth
