#pragma once
// The process's asynchronous runtime: io_context workers for tasks and servers, and a
// blocking pool for database, file and network work whose threads start on demand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "base/worker_pool.h"

namespace vorneth {

namespace asio = boost::asio;

class Runtime {
public:
    // A blocking thread that has had no work this long ends.
    static constexpr std::chrono::milliseconds kBlockingIdleSpell{5000};

    // `workers` threads run the io_context; at most `blocking_threads` run blocking work at once,
    // each ending once `idle` says its idle spell is over.
    Runtime(std::size_t workers, std::size_t blocking_threads,
            std::shared_ptr<WorkerPool::IdleTimer> idle = WorkerPool::idle_for(kBlockingIdleSpell));
    // Stops the io_context and joins the workers; blocking work still running or queued is waited for.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    // Blocking threads running now, busy or idle.
    std::size_t blocking_threads() const { return blocking_.threads(); }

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
        using Outcome = BlockingOutcome<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>>;
        auto hand_over = [this, &work](auto handler) {
            post_with_handler<Outcome>(std::move(work), std::move(handler));
        };
        // Named, not temporaries: g++ 12 may destroy temporaries of a co_await expression twice.
        auto on_pool =
            asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(hand_over, asio::use_awaitable);
        Outcome outcome = co_await std::move(on_pool);
        if (outcome.error) std::rethrow_exception(outcome.error);
        if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome.value);
    }

private:
    template <typename Value>
    struct BlockingOutcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };

    // Runs `work` on the blocking pool and hands its outcome to `handler` on the handler's executor.
    template <typename Outcome, typename Work, typename Handler>
    void post_with_handler(Work work, Handler handler) {
        // Shared: the pool's queue holds copyable functions, and both may be move-only.
        auto job = std::make_shared<Work>(std::move(work));
        auto resume = std::make_shared<Handler>(std::move(handler));
        blocking_.post([job, resume] {
            Outcome outcome;
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
                    (*job)();
                    outcome.value.emplace();
                } else {
                    outcome.value.emplace((*job)());
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            auto executor = asio::get_associated_executor(*resume);
            asio::post(executor, [resume, outcome = std::move(outcome)]() mutable { (*resume)(std::move(outcome)); });
        });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    WorkerPool blocking_;
    std::vector<NamedThread> workers_;
};

// The process-wide runtime, started on first use and kept until the process ends.
Runtime& runtime();

}  // namespace vorneth
