// Slots of a shader-visible descriptor heap: contiguous ranges handed out lowest index
// first, and the CPU and GPU handle of each slot.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "plugin/platform.h"

namespace qvx::taau::host {

struct SlotRange {
  uint32_t first = 0;
  uint32_t count = 0;
};

class SlotAllocator {
 public:
  SlotAllocator() : SlotAllocator({0}, {0}, 0, 0) {}
  SlotAllocator(D3D12_CPU_DESCRIPTOR_HANDLE cpu_start, D3D12_GPU_DESCRIPTOR_HANDLE gpu_start,
                uint32_t increment, uint32_t capacity);

  // The lowest free run of count slots; nothing when no run is long enough or count is 0.
  std::optional<SlotRange> Allocate(uint64_t count);
  // Returns a range from Allocate to the free pool.
  void Free(SlotRange range);

  D3D12_CPU_DESCRIPTOR_HANDLE Cpu(uint32_t slot) const;
  D3D12_GPU_DESCRIPTOR_HANDLE Gpu(uint32_t slot) const;
  uint32_t capacity() const { return capacity_; }
  uint32_t free_count() const;

 private:
  D3D12_CPU_DESCRIPTOR_HANDLE cpu_start_;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu_start_;
  uint32_t increment_;
  uint32_t capacity_;
  std::vector<SlotRange> free_;  // sorted by first, never adjacent
};

}  // namespace qvx::taau::host
