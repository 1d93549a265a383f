#pragma once
// A shared value made on its first use rather than at start. The first caller makes it while the
// others wait for that result, no lock held meanwhile; a making that fails reaches every waiting
// caller, and the next use tries again.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace vorneth {

template <typename T>
class Lazy {
public:
    using Make = std::function<std::shared_ptr<T>()>;

    explicit Lazy(Make make) : make_(std::move(make)) {}
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    std::shared_ptr<T> get() {
        std::promise<std::shared_ptr<T>> promise;
        std::shared_future<std::shared_ptr<T>> result;
        bool mine = false;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.valid()) {
                pending_ = promise.get_future().share();
                mine = true;
            }
            result = pending_;
        }
        if (mine) make_into(promise);
        return result.get();
    }

    // True once a making has succeeded.
    bool made() const {
        std::lock_guard lock(mutex_);
        return pending_.valid() && pending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

private:
    void make_into(std::promise<std::shared_ptr<T>>& promise) {
        try {
            promise.set_value(make_());
        } catch (...) {
            {
                // Forgotten before the waiters hear of it: the next use makes it anew.
                std::lock_guard lock(mutex_);
                pending_ = {};
            }
            promise.set_exception(std::current_exception());
        }
    }

    Make make_;
    mutable std::mutex mutex_;
    std::shared_future<std::shared_ptr<T>> pending_;
};

}  // namespace vorneth
