/*
 * Counts the program's operator new calls by replacing the global new and delete forms, with
 * separate release paths for ordinary and aligned blocks. Both allocating helpers add to one
 * atomic counter that is never reset, so the cost of a code path is the difference between
 * AllocationCount before and after it. That difference takes in calls from all threads, not just
 * the caller's. Each block must go back through the delete family matching the new that made it,
 * because on Windows the two families use different heap functions.
 */
#include "tools/bench/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace qvx::taau::host {
namespace {

std::atomic<uint64_t> g_allocations{0};

void* Allocate(std::size_t size) {
  // Relaxed order keeps the count exact across threads, since the increment is atomic; it orders
  // no other memory, and no other data depends on it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(alignment);
#if defined(_WIN32)
  // Windows has no aligned_alloc; its aligned blocks go back through _aligned_free.
  void* p = _aligned_malloc(size == 0 ? 1 : size, a);
#else
  // Rounding up leaves exact multiples alone: at alignment 32, 64 bytes stay 64 and 65 become 128
  // - 32 = 96.
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
#endif
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Its platform condition must stay in step with the one in AllocateAligned: a block from
// _aligned_malloc must not reach free().
void FreeAligned(void* p) noexcept {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace qvx::taau::host

// Every form is replaced, so that no allocation bypasses the count (a sanitizer runtime
// provides its own forms otherwise); the delete forms free with free(), or FreeAligned for
// what the aligned forms allocated.
using qvx::taau::host::Allocate;
using qvx::taau::host::AllocateAligned;
using qvx::taau::host::FreeAligned;

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  // AllocateAligned has already counted the request when it throws, so a null result still raises
  // the count.
  try {
    return AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The size argument goes unused because free() needs only the pointer.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// The compiler picks the align_val_t forms for types aligned beyond the default new alignment, on
// both new and delete, which keeps these paired with AllocateAligned.
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(p); }
