#pragma once
// Heap allocations counted on chosen threads, for a test executable of its own (no other
// test runs beside it): this header replaces the global operator new and the C
// library's aligned_alloc, through which the asynchronous runtime allocates coroutine
// frames and the state of operations it does not find in its per-thread cache. Include
// it in exactly one source of the executable.
//
// A thread is counted once it called `count_this_thread()`, and only while the counts
// are armed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quil_testing::counted_allocations {

inline thread_local bool t_counted_thread = false;
inline std::atomic<bool> g_armed{false};
// Through operator new: what the code under test allocates.
inline std::atomic<uint64_t> g_allocations{0};
// Through aligned_alloc: the runtime's frames and operations past its cache.
inline std::atomic<uint64_t> g_runtime_allocations{0};

inline void count_this_thread() { t_counted_thread = true; }

// Zeroes both counts and counts from now on.
inline void arm() {
  g_allocations = 0;
  g_runtime_allocations = 0;
  g_armed = true;
}
inline void disarm() { g_armed = false; }

inline bool counting() { return t_counted_thread && g_armed.load(std::memory_order_relaxed); }

inline void* counted_alloc(size_t n) {
  if (counting()) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}

}  // namespace quil_testing::counted_allocations

// Calls from the executable's code (the runtime's headers included) come here before the
// C library; the block comes from posix_memalign, which free() releases.
extern "C" void* aligned_alloc(size_t align, size_t n) {
  if (quil_testing::counted_allocations::counting())
    quil_testing::counted_allocations::g_runtime_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n ? n : 1) != 0) return nullptr;
  return p;
}

void* operator new(size_t n) {
  if (void* p = quil_testing::counted_allocations::counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return quil_testing::counted_allocations::counted_alloc(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return quil_testing::counted_allocations::counted_alloc(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
