/*
 * Replaces the global operator new and delete so that requests made through them are counted. The
 * throwing new forms go straight to Allocate or AllocateAligned, which bump one shared atomic
 * counter and then ask the C heap; the nothrow forms wrap the same helpers and turn failure into
 * null. Nothing here resets the counter, so a caller measures a stretch of code by subtracting two
 * AllocationCount readings.
 */
#include "tools/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qvx::taau::host {
namespace {

// Constant-initialized, so it is ready for operator new calls made by static initializers before
// main.
std::atomic<uint64_t> g_allocations{0};

void* Allocate(std::size_t size) {
  // Counted before the attempt, so a failed request is included too.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the check below would take for exhaustion; operator new must
  // return a non-null pointer even for zero bytes.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(alignment);
  // The size is rounded up to a multiple of the alignment: 100 bytes at 64 gives (100 + 63) / 64 *
  // 64 = 128.
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace qvx::taau::host

// Every form is replaced, so that no allocation bypasses the count (a sanitizer runtime
// provides its own forms otherwise) and every delete form frees with free(), which matches
// malloc and aligned_alloc.
using qvx::taau::host::Allocate;
using qvx::taau::host::AllocateAligned;

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program through std::terminate.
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
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
