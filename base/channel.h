#pragma once
// Channels between threads. A channel closes for the receiver when every Sender is gone, and
// for senders when the Receiver is gone or closed; both ends see it without hanging.
// capacity 0 means unbounded; a bounded send waits for room.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorneth {

namespace channel_detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool receiver_closed = false;
};

// Waits for room; false when the receiver is gone (the value is dropped).
template <typename T>
bool push(State<T>& state, T value) {
    std::unique_lock lock(state.mutex);
    state.writable.wait(
        lock, [&] { return state.receiver_closed || state.capacity == 0 || state.items.size() < state.capacity; });
    if (state.receiver_closed) return false;
    state.items.push_back(std::move(value));
    state.readable.notify_one();
    return true;
}

}  // namespace channel_detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) { return state_ && channel_detail::push(*state_, std::move(value)); }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_closed;
    }

    // Drops this end; the last one closes the channel for the receiver.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->readable.notify_all();
        }
        state_.reset();
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<channel_detail::State<T>> state_;
};

// Sends without holding the channel open: for a producer that the receiving side owns and
// stops, such as a watcher that wakes it. The channel still closes when the last Sender goes.
template <typename T>
class WeakSender {
public:
    WeakSender() = default;
    explicit WeakSender(std::weak_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    // False when the channel is gone or its receiver closed.
    bool send(T value) {
        auto state = state_.lock();
        return state && channel_detail::push(*state, std::move(value));
    }

private:
    std::weak_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for a value; nullopt once every sender is gone and nothing is left.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock);
    }

    // Waits at most `timeout`; nullopt on time-out or when the channel is closed and empty.
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock);
    }

    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        return take(lock);
    }

    WeakSender<T> weak_sender() const { return WeakSender<T>(state_); }

    // True once every sender is gone (values may still be waiting).
    bool senders_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    // Closes the channel for senders and drops what is waiting.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            dropped.swap(state_->items);
            state_->writable.notify_all();
        }
        state_.reset();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->writable.notify_one();
        return value;
    }
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto state = std::make_shared<channel_detail::State<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vorneth
