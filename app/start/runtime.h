#pragma once
// The process's asynchronous runtime: io_context workers for tasks and servers, and a
// thread_pool as the blocking pool for database, file and network work.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace vorneth {

namespace asio = boost::asio;

class Runtime {
public:
    // `workers` threads run the io_context; the blocking pool has `blocking_threads` threads.
    Runtime(std::size_t workers, std::size_t blocking_threads);
    // Stops the io_context and joins the workers; blocking work still running is waited for.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a task and forgets it. An exception escaping the task is reported through the
    // fatal-error hook; the task ends and the worker goes on.
    void spawn(asio::awaitable<void> task);

    // Runs `work` on the blocking pool and forgets it; an escaping exception is reported through
    // the fatal-error hook and the pool's thread goes on.
    void post_blocking(std::function<void()> work);

    // Runs `work` on the blocking pool; the awaiting task resumes on its own executor with the
    // result or the exception.
    template <typename Work>
    asio::awaitable<std::invoke_result_t<Work>> run_blocking(Work work) {
        using Result = std::invoke_result_t<Work>;
        // Named, not temporaries: g++ 12 may destroy temporaries of a co_await expression twice.
        auto entry = [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); };
        auto on_pool = asio::co_spawn(blocking_, std::move(entry), asio::use_awaitable);
        co_return co_await std::move(on_pool);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool blocking_;
    std::vector<NamedThread> workers_;
};

// The process-wide runtime, started on first use and kept until the process ends.
Runtime& runtime();

}  // namespace vorneth
