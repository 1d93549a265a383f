#pragma once
// Counts every call into the C allocator (which operator new and FFTW also use) while counting is
// on. Include it in exactly one source of a test program: it replaces malloc and its relatives
// with counting forwarders. Under AddressSanitizer, which owns the allocator, nothing is counted.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define VORNETH_COUNT_ALLOCATIONS 0
#else
#define VORNETH_COUNT_ALLOCATIONS 1
#endif

namespace vorneth::testing {

inline constexpr bool kHeapCallsCounted = VORNETH_COUNT_ALLOCATIONS;

inline std::atomic<bool> heap_counting{false};
inline std::atomic<long> heap_calls{0};

inline void note_heap_call() {
    if (heap_counting.load(std::memory_order_relaxed)) heap_calls.fetch_add(1, std::memory_order_relaxed);
}

// Heap calls made by `body`.
template <typename Body>
long count_heap_calls(Body&& body) {
    heap_calls = 0;
    heap_counting = true;
    body();
    heap_counting = false;
    return heap_calls.load();
}

}  // namespace vorneth::testing

#if VORNETH_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
    vorneth::testing::note_heap_call();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    vorneth::testing::note_heap_call();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    vorneth::testing::note_heap_call();
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    vorneth::testing::note_heap_call();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    vorneth::testing::note_heap_call();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    vorneth::testing::note_heap_call();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
void free(void* pointer) {
    if (pointer != nullptr) vorneth::testing::note_heap_call();
    __libc_free(pointer);
}
}
#endif
