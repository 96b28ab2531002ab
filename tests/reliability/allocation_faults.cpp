/*
 * Replaces the binary's global operator new and delete with versions on malloc and free, and
 * decides for each allocation on an armed thread whether the plug-in asked for it. Each operator
 * new hands its own return address to Allocate, which lets OnAllocation count the request and
 * perhaps fail it; a counted block that succeeds enters a fixed table, and the deletes take it out
 * again. Attribution looks code addresses up in a table of executable segments, so
 * AttributeAllocationsTo has to run once the plug-in is loaded and before a scope is armed. Arming
 * is per thread; both tables are shared by all threads.
 */
#include "tests/reliability/allocation_faults.h"

#include <link.h>
#include <unwind.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

// The allocation hook lives in its own text section, so that the stack walk can step over
// its frames whatever the compiler inlined.
#define TAAU_ALLOCATION_HOOK __attribute__((section("taau_alloc_hook"), noinline))
// The linker defines these bounds itself for a section whose name is a valid C identifier, so the
// section name must not start with a dot.
extern "C" const char __start_taau_alloc_hook[];
extern "C" const char __stop_taau_alloc_hook[];

namespace qvx::taau::reliability {
namespace {

enum class Owner : uint8_t { kPlugin, kRuntime, kOther };

struct Segment {
  uintptr_t begin;
  uintptr_t end;
  Owner owner;
};

// Executable segments of every loaded module, filled while nothing is armed; read by the
// hook without allocating.
constexpr size_t kMaxSegments = 512;
std::array<Segment, kMaxSegments> g_segments;
size_t g_segment_count = 0;

// The plug-in's live blocks: slots written by the armed thread, cleared by whichever thread
// frees the block.
constexpr size_t kMaxTrackedBlocks = 4096;
std::array<std::atomic<void*>, kMaxTrackedBlocks> g_blocks{};
// A high-water mark, not a live count: freeing a block empties its slot but leaves this unchanged,
// so scans up to it still reach the later slots.
std::atomic<size_t> g_tracked{0};  // slots in use or once used since the last forget
std::atomic<bool> g_overflow{false};

void Untrack(void* block) {
  if (block == nullptr) return;
  const size_t used = g_tracked.load(std::memory_order_acquire);
  for (size_t i = 0; i < used && i < kMaxTrackedBlocks; ++i) {
    // A failed exchange overwrites expected with the slot's content, so it is set afresh for each
    // slot.
    void* expected = block;
    if (g_blocks[i].compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return;
  }
}

thread_local ArmedAllocations* t_armed = nullptr;
// Set while the stack walk or a caller's condition runs, so that their own allocations are neither
// counted nor failed and cannot recurse into the hook.
thread_local bool t_in_hook = false;

// Frames of these modules pass the allocation on to whoever called them.
bool IsRuntime(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Prefixes let version suffixes through: "/usr/lib/libstdc++.so.6" is cut to "libstdc++.so.6"
  // and matches the first entry.
  for (std::string_view prefix : {"libstdc++.so", "libc.so", "libgcc_s.so", "libm.so", "ld-linux",
                                  "libasan.so", "libubsan.so", "libc++.so", "libc++abi.so"}) {
    if (file.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

struct ScanState {
  std::string_view plugin_file;
  bool plugin_found = false;
};

int ScanModule(dl_phdr_info* info, size_t, void* data) {
  auto& state = *static_cast<ScanState*>(data);
  // The main program is listed with an empty name and so ends up as kOther.
  const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  Owner owner = Owner::kOther;
  if (!path.empty() && file == state.plugin_file) {
    owner = Owner::kPlugin;
    state.plugin_found = true;
  } else if (IsRuntime(path)) {
    owner = Owner::kRuntime;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    // A nonzero result stops dl_iterate_phdr; code in segments not entered is looked up as kOther.
    if (g_segment_count == kMaxSegments) return 1;
    // Header addresses are relative to the load base: base 0x7f0000000000 with p_vaddr 0x1000 and
    // p_memsz 0x500 gives the range 0x7f0000001000 up to, but not including, 0x7f0000001500.
    const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    g_segments[g_segment_count++] = {begin, begin + header.p_memsz, owner};
  }
  return 0;
}

Owner OwnerOf(uintptr_t address) {
  for (size_t i = 0; i < g_segment_count; ++i) {
    if (address >= g_segments[i].begin && address < g_segments[i].end) return g_segments[i].owner;
  }
  return Owner::kOther;
}

// Stays kOther when the stack ends with runtime frames only, so such an allocation is not the
// plug-in's.
struct Walk {
  Owner owner = Owner::kOther;
};

TAAU_ALLOCATION_HOOK _Unwind_Reason_Code StepFrame(_Unwind_Context* context, void* data) {
  // A return address points just past its call; step back into the calling instruction.
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  const uintptr_t address = ip - 1;
  // The hook's frames lie in this binary; without this skip they would count as kOther and end the
  // walk before it reached the real caller.
  if (address >= reinterpret_cast<uintptr_t>(__start_taau_alloc_hook) &&
      address < reinterpret_cast<uintptr_t>(__stop_taau_alloc_hook)) {
    return _URC_NO_REASON;
  }
  const Owner owner = OwnerOf(address);
  if (owner == Owner::kRuntime) return _URC_NO_REASON;
  static_cast<Walk*>(data)->owner = owner;
  return _URC_END_OF_STACK;
}

// caller: the return address of operator new. Only an allocation that a runtime function made
// on someone's behalf needs the walk up the stack.
TAAU_ALLOCATION_HOOK bool CalledByPlugin(const void* caller) {
  const Owner direct = OwnerOf(reinterpret_cast<uintptr_t>(caller) - 1);
  if (direct != Owner::kRuntime) return direct == Owner::kPlugin;
  Walk walk;
  _Unwind_Backtrace(&StepFrame, &walk);
  return walk.owner == Owner::kPlugin;
}

TAAU_ALLOCATION_HOOK void* Allocate(std::size_t size, std::size_t alignment, const void* caller) noexcept {
  const bool armed = t_armed != nullptr && !t_in_hook;
  // OnAllocation returns only whether to fail, so a change in the count is what shows that this
  // allocation was counted.
  const int64_t counted_before = armed ? t_armed->count() : 0;
  if (ArmedAllocations::OnAllocation(caller)) return nullptr;
  // operator new must return a non-null pointer even for size 0, while malloc(0) may return null,
  // which AllocateOrThrow would turn into std::bad_alloc.
  if (size == 0) size = 1;
  void* pointer = nullptr;
  // The forms without an alignment pass 0 and so take the malloc branch.
  if (alignment <= alignof(std::max_align_t)) {
    pointer = std::malloc(size);
  } else if (posix_memalign(&pointer, alignment, size) != 0) {
    pointer = nullptr;
  }
  if (armed && pointer != nullptr && t_armed->count() != counted_before) ArmedAllocations::OnPluginBlock(pointer);
  return pointer;
}

void Free(void* pointer) noexcept {
  // Untracking comes before free: once freed, the address may be handed out and tracked again, and
  // a late Untrack would erase the new block's entry.
  if (g_tracked.load(std::memory_order_relaxed) != 0) Untrack(pointer);
  std::free(pointer);
}

TAAU_ALLOCATION_HOOK void* AllocateOrThrow(std::size_t size, std::size_t alignment, const void* caller) {
  void* pointer = Allocate(size, alignment, caller);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

// Reuses an emptied slot first and appends only when there is none. The append reads and writes
// g_tracked separately, so it relies on one armed thread at a time.
void ArmedAllocations::OnPluginBlock(void* block) {
  const size_t used = g_tracked.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i) {
    void* expected = nullptr;
    if (g_blocks[i].compare_exchange_strong(expected, block, std::memory_order_acq_rel)) return;
  }
  if (used == kMaxTrackedBlocks) {
    g_overflow.store(true);
    return;
  }
  // The slot is filled before the release store of the count, so a thread that sees the new count
  // also sees the block.
  g_blocks[used].store(block, std::memory_order_release);
  g_tracked.store(used + 1, std::memory_order_release);
}

size_t LivePluginBlocks() {
  size_t live = g_overflow.load() ? 1 : 0;
  const size_t used = g_tracked.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    if (g_blocks[i].load(std::memory_order_acquire) != nullptr) ++live;
  }
  return live;
}

// Frees nothing: a forgotten block can still be deleted later, as Untrack then simply finds no
// slot for it.
void ForgetPluginBlocks() {
  const size_t used = g_tracked.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) g_blocks[i].store(nullptr, std::memory_order_release);
  g_tracked.store(0, std::memory_order_release);
  g_overflow.store(false);
}

void AttributeAllocationsTo(const std::string& file_name) {
  ScanState state{file_name};
  // The table is rebuilt from empty, so modules loaded after this call are unknown until the next
  // one.
  g_segment_count = 0;
  dl_iterate_phdr(&ScanModule, &state);
  if (!state.plugin_found) throw std::runtime_error("no loaded module named " + file_name);
}

ArmedAllocations::ArmedAllocations(int64_t fail_index) : fail_index_(fail_index) {
  // Throwing before t_armed changes leaves the outer scope armed, since the destructor does not
  // run for an object whose constructor threw.
  if (t_armed != nullptr) throw std::logic_error("allocation scopes do not nest");
  t_armed = this;
}

// Delegates with -1, which the count, starting at 0 and only growing, does not match; the
// condition alone then decides.
ArmedAllocations::ArmedAllocations(Condition fail_from, const void* context)
    : ArmedAllocations(-1) {
  fail_from_ = fail_from;
  context_ = context;
}

ArmedAllocations::~ArmedAllocations() { t_armed = nullptr; }

TAAU_ALLOCATION_HOOK bool ArmedAllocations::OnAllocation(const void* caller) {
  ArmedAllocations* armed = t_armed;
  if (armed == nullptr || t_in_hook) return false;
  t_in_hook = true;
  const bool counted = CalledByPlugin(caller);
  t_in_hook = false;
  if (!counted) return false;
  // Compared before the increment, which makes the index 0-based: with fail_index 2, the third
  // counted allocation fails. Failed allocations are counted too.
  bool fail = armed->count_ == armed->fail_index_;
  if (armed->fail_from_ != nullptr) {
    t_in_hook = true;
    fail = armed->fail_from_(armed->context_);
    t_in_hook = false;
  }
  if (fail) armed->failed_ = true;
  ++armed->count_;
  return fail;
}

}  // namespace qvx::taau::reliability

using qvx::taau::reliability::AllocateOrThrow;

// Has to be expanded in each operator new itself; inside a shared helper it would yield an address
// within the hook instead of the caller's.
#define TAAU_CALLER __builtin_extract_return_addr(__builtin_return_address(0))

// The replaceable global allocation functions, all on malloc / free.
TAAU_ALLOCATION_HOOK void* operator new(std::size_t size) { return AllocateOrThrow(size, 0, TAAU_CALLER); }
TAAU_ALLOCATION_HOOK void* operator new[](std::size_t size) { return AllocateOrThrow(size, 0, TAAU_CALLER); }
TAAU_ALLOCATION_HOOK void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return qvx::taau::reliability::Allocate(size, 0, TAAU_CALLER);
}
TAAU_ALLOCATION_HOOK void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return qvx::taau::reliability::Allocate(size, 0, TAAU_CALLER);
}
TAAU_ALLOCATION_HOOK void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment), TAAU_CALLER);
}
TAAU_ALLOCATION_HOOK void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment), TAAU_CALLER);
}
TAAU_ALLOCATION_HOOK void* operator new(std::size_t size, std::align_val_t alignment,
                                        const std::nothrow_t&) noexcept {
  return qvx::taau::reliability::Allocate(size, static_cast<std::size_t>(alignment), TAAU_CALLER);
}
TAAU_ALLOCATION_HOOK void* operator new[](std::size_t size, std::align_val_t alignment,
                                          const std::nothrow_t&) noexcept {
  return qvx::taau::reliability::Allocate(size, static_cast<std::size_t>(alignment), TAAU_CALLER);
}

// Every form of delete can ignore size and alignment, because memory from posix_memalign is
// released with free just like that from malloc.
void operator delete(void* pointer) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete[](void* pointer) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { qvx::taau::reliability::Free(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { qvx::taau::reliability::Free(pointer); }
