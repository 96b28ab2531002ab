// Counts, and on request fails, the heap allocations that the plug-in's own code makes on the
// current thread. Linking this file replaces the global operator new of the binary.
//
// An allocation belongs to the plug-in when the first frame of its call stack outside the
// C and C++ runtimes lies in the plug-in's module. Allocations of the host (this binary), of
// the platform (the stand-in, the Vulkan driver) and of other threads are neither counted nor
// failed: a real platform allocates from its own heap, and the host's callbacks are not the
// plug-in's to protect. In unoptimised builds the C++ runtime's own calls into std::string may
// bind to the copies of those templates in this binary; an allocation made that way counts as
// the host's.
#pragma once

#include <cstdint>
#include <string>

namespace qvx::taau::reliability {

// Finds the loaded module whose file name is `file_name` (for example
// "orx_taau_ops.qvx_plugin.so"); allocations are attributed to it from then on. Throws
// std::runtime_error when no such module is loaded. Call it while nothing is armed.
void AttributeAllocationsTo(const std::string& file_name);

// While alive, counts the plug-in's allocations on this thread; one scope at a time.
class ArmedAllocations {
 public:
  // fail_index: the 0-based index of the allocation to fail (std::bad_alloc, or null from
  // the nothrow forms); -1 fails none.
  explicit ArmedAllocations(int64_t fail_index = -1);
  // Fails every counted allocation for which fail_from(context) is true (called with nothing
  // armed, so it may allocate): for example every allocation once some other fault has fired.
  using Condition = bool (*)(const void* context);
  ArmedAllocations(Condition fail_from, const void* context);
  ~ArmedAllocations();
  ArmedAllocations(const ArmedAllocations&) = delete;
  ArmedAllocations& operator=(const ArmedAllocations&) = delete;

  int64_t count() const { return count_; }
  // True once the chosen allocation was reached and failed.
  bool failed() const { return failed_; }

  // Called by the replaced operator new with its return address: true when this allocation
  // must fail.
  static bool OnAllocation(const void* caller);
  // Called by it once an allocation that OnAllocation counted has succeeded.
  static void OnPluginBlock(void* block);

 private:
  int64_t fail_index_;
  Condition fail_from_ = nullptr;
  const void* context_ = nullptr;
  int64_t count_ = 0;
  bool failed_ = false;
};

// Blocks that the plug-in allocated while armed and that are not freed yet (from any thread):
// after an instance is destroyed there must be none. Overflowing the tracker's capacity counts
// as one more live block.
size_t LivePluginBlocks();
void ForgetPluginBlocks();

}  // namespace qvx::taau::reliability
