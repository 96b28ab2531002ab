/*
 * Puts the program's global operator new and delete on top of malloc and free, and lets scope
 * objects count or fail what the current thread allocates. Live scopes form a linked stack per
 * thread. Each operator new asks OnAllocation first, which updates that stack and decides on
 * failure before any memory is requested. With no scope alive, the operators simply allocate.
 */
#include "fakes/allocation_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qvx::taau::fakes {
namespace {
// Per thread, so a scope neither counts nor fails what other threads allocate.
thread_local AllocationScope* innermost = nullptr;
}  // namespace

AllocationScope::AllocationScope() : outer_(innermost) { innermost = this; }

// Scopes must end in reverse order of creation and on the thread that made them, or this restores
// the wrong head.
AllocationScope::~AllocationScope() { innermost = outer_; }

bool AllocationScope::OnAllocation() {
  AllocationScope* scope = innermost;
  if (scope == nullptr) return false;
  // Compared before the count goes up, which makes the index 0-based: after FailAllocation(2) the
  // third allocation fails. The default -1 matches no count. Only the innermost scope's index is
  // consulted.
  const bool fail = scope->count_ == scope->fail_index_;
  if (fail) scope->failed_ = true;
  // A failed allocation counts as well, so the next one cannot match the same index again.
  for (AllocationScope* s = scope; s != nullptr; s = s->outer_) ++s->count_;
  return fail;
}

}  // namespace qvx::taau::fakes

namespace {

void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  if (qvx::taau::fakes::AllocationScope::OnAllocation()) return nullptr;
  // malloc(0) may return null, which callers would take for a failed allocation.
  if (size == 0) size = 1;
  // The forms without an alignment pass 0 and end here. Memory from posix_memalign below is also
  // released with free, so the deletes need not tell the two apart.
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* pointer = nullptr;
  return posix_memalign(&pointer, alignment, size) == 0 ? pointer : nullptr;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* pointer = Allocate(size, alignment);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

// The replaceable global allocation functions, all on malloc / free.
void* operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { std::free(pointer); }
