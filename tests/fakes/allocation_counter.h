// Counts, and on request fails, the heap allocations of the current thread. Linking taau_fakes
// replaces the global operator new and delete of the test binary to make this possible.
#pragma once

#include <cstdint>

namespace qvx::taau::fakes {

// While alive, counts every operator new on this thread (nested scopes all count).
class AllocationScope {
 public:
  AllocationScope();
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

  int64_t count() const { return count_; }
  // Makes the allocation with this 0-based index within the scope fail: std::bad_alloc, or
  // null from the nothrow forms. -1 (the default) fails none.
  void FailAllocation(int64_t index) { fail_index_ = index; }
  // True once the allocation chosen with FailAllocation has been reached and failed.
  bool failed() const { return failed_; }

  // Called by the replaced operator new; true when this allocation must fail.
  static bool OnAllocation();

 private:
  AllocationScope* outer_;
  int64_t count_ = 0;
  int64_t fail_index_ = -1;
  bool failed_ = false;
};

}  // namespace qvx::taau::fakes
