#include "app/start/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace vorneth {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.push_back(spawn_thread(fmt::format("async-{}", i), [this] { io_.run(); }));
    }
}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
    blocking_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](const std::exception_ptr& error) {
        if (error) report_fatal(error);
    });
}

void Runtime::post_blocking(std::function<void()> work) {
    asio::post(blocking_, [work = std::move(work)] {
        try {
            work();
        } catch (...) {
            report_fatal(std::current_exception());
        }
    });
}

Runtime& runtime() {
    // Never destroyed: tasks such as the analytics ticker live until the process ends, and
    // exit paths end the process without unwinding static objects.
    static Runtime* const instance = [] {
        const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
        return new Runtime(cores, std::max<std::size_t>(cores, 8));
    }();
    return *instance;
}

}  // namespace vorneth
