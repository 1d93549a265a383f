#pragma once
// Key previews on their way to the render callback, which must never wait for a lock: a fixed
// ring with one writer at a time (the player serialises its senders) and one reader (the
// output thread). A full ring drops the preview, as a preview sent to no stream is dropped.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorneth {

struct PreviewNote {
    double duration_ms = 0;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 90;
};

class PreviewQueue {
public:
    static constexpr std::size_t kCapacity = 256;

    PreviewQueue() : slots_(kCapacity) {}

    // Writers must not call this concurrently. False when the ring is full.
    bool push(const PreviewNote& note) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t next = (tail + 1) % kCapacity;
        if (next == head_.load(std::memory_order_acquire)) return false;
        slots_[tail] = note;
        tail_.store(next, std::memory_order_release);
        return true;
    }

    // The reader's side; never blocks.
    std::optional<PreviewNote> pop() {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
        const PreviewNote note = slots_[head];
        head_.store((head + 1) % kCapacity, std::memory_order_release);
        return note;
    }

    // Any thread; true when nothing waits at the moment of the call.
    bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

private:
    std::vector<PreviewNote> slots_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

}  // namespace vorneth
