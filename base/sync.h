#pragma once
// A mutex that owns its data and remembers a failure inside it: a guard destroyed while an
// exception unwinds marks the mutex poisoned, and later lock() calls report that instead of
// handing out data a failed section may have left half-changed.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "base/error.h"

namespace vorneth {

class PoisonedError : public Error {
public:
    PoisonedError() : Error("poisoned lock: another task failed inside") {}
};

template <typename T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Mutex;
        explicit Guard(Mutex* owner) : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
        Mutex* owner_;
        int exceptions_at_lock_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Throws PoisonedError (without holding the lock) when a guard was unwound by an exception.
    Guard lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            throw PoisonedError();
        }
        return Guard(this);
    }

    // For paths that must go on regardless (reporting a fatal error, shutting down).
    Guard lock_ignoring_poison() {
        mutex_.lock();
        return Guard(this);
    }

    bool is_poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

// Set once (later sets change nothing); any number of threads wait for it.
class OneShotEvent {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }

    // True when the event was set before `timeout` ran out.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace vorneth
