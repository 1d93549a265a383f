// The engine must not touch the heap once created: it runs inside the audio callback. This program
// replaces the C allocator (which operator new and FFTW also use) with counting forwarders.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <span>
#include <vector>

#include "stretch/stretcher.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORNETH_COUNT_ALLOCATIONS 0
#else
#define VORNETH_COUNT_ALLOCATIONS 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> heap_calls{0};

void note_heap_call() {
    if (counting.load(std::memory_order_relaxed)) heap_calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if VORNETH_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
    note_heap_call();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    note_heap_call();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    note_heap_call();
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    note_heap_call();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    note_heap_call();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    note_heap_call();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
void free(void* pointer) {
    if (pointer != nullptr) note_heap_call();
    __libc_free(pointer);
}
}
#endif

namespace vorneth {
namespace {

TEST(StretchAllocationTest, ProcessSeekAndResetNeverTouchTheHeap) {
    if (!VORNETH_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns the allocator";

    constexpr std::uint32_t kRate = 48000;
    constexpr std::size_t kPeriod = 480;
    Stretcher stretcher(2, kRate);
    std::vector<float> left(20 * kPeriod);
    std::vector<float> right(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 330.0 * static_cast<double>(i) / kRate));
        right[i] = 0.5f * left[i];
    }
    const std::vector<float> silence(left.size(), 0.0f);
    std::vector<float> out_left(kPeriod);
    std::vector<float> out_right(kPeriod);
    const std::array<std::span<float>, 2> outs{std::span<float>(out_left), std::span<float>(out_right)};
    const auto slices = [](const std::vector<float>& a, const std::vector<float>& b, std::size_t n) {
        return std::array<std::span<const float>, 2>{std::span<const float>(a.data(), n),
                                                     std::span<const float>(b.data(), n)};
    };

    heap_calls = 0;
    counting = true;
    for (const double rate : {1.0, 0.25, 0.5, 2.0, 0.1}) {
        stretcher.reset();
        stretcher.seek(slices(left, right, static_cast<std::size_t>(stretcher.input_latency())), rate);
        for (int period = 0; period < 40; ++period) {
            const auto n = static_cast<std::size_t>(std::lround(rate * kPeriod));
            stretcher.process(slices(left, right, n), outs);
        }
    }
    // Long silence switches to the bypass; seeking mid-stream without a reset.
    for (int period = 0; period < 40; ++period) stretcher.process(slices(silence, silence, kPeriod), outs);
    stretcher.seek(slices(left, right, left.size()), 0.75);
    stretcher.process(slices(left, right, 3 * kPeriod / 4), outs);
    counting = false;

    EXPECT_EQ(heap_calls.load(), 0);
}

}  // namespace
}  // namespace vorneth
