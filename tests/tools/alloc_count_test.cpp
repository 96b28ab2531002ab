#include "tools/bench/alloc_count.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qvx::taau::host {
namespace {

// The bench's "allocations=" figure is only meaningful if every form of new is counted.
TEST(AllocationCount, CountsEveryFormOfNew) {
  const uint64_t before = AllocationCount();
  auto single = std::make_unique<int>(1);
  auto array = std::make_unique<int[]>(8);
  std::unique_ptr<int> nothrow(new (std::nothrow) int(2));
  struct alignas(64) Wide {
    char bytes[64];
  };
  auto aligned = std::make_unique<Wide>();
  std::vector<int> grown(100);
  EXPECT_EQ(AllocationCount() - before, 5u);
  const uint64_t idle = AllocationCount();
  int on_stack[4] = {};
  (void)on_stack;
  EXPECT_EQ(AllocationCount(), idle);
}

}  // namespace
}  // namespace qvx::taau::host
