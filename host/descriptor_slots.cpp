/*
 * Hands out contiguous runs of descriptor slots and converts slot numbers to CPU and GPU handles.
 * The free list is kept sorted by first slot, without overlaps and with touching ranges merged;
 * Allocate and Free both depend on that order and preserve it.
 */
#include "host/descriptor_slots.h"

#include <algorithm>

#include "host/host_error.h"

namespace qvx::taau::host {

SlotAllocator::SlotAllocator(D3D12_CPU_DESCRIPTOR_HANDLE cpu_start,
                             D3D12_GPU_DESCRIPTOR_HANDLE gpu_start, uint32_t increment,
                             uint32_t capacity)
    : cpu_start_(cpu_start), gpu_start_(gpu_start), increment_(increment), capacity_(capacity) {
  if (capacity_ > 0) free_.push_back({0, capacity_});
}

std::optional<SlotRange> SlotAllocator::Allocate(uint64_t count) {
  if (count == 0) return std::nullopt;
  // First fit, cut from the front of the range so the list stays sorted: taking 3 from {0, 8}
  // returns {0, 3} and leaves {3, 5}.
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->count < count) continue;
    const SlotRange taken{it->first, static_cast<uint32_t>(count)};
    it->first += taken.count;
    it->count -= taken.count;
    if (it->count == 0) free_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void SlotAllocator::Free(SlotRange range) {
  if (range.count == 0) return;
  // Comparing with the remaining capacity avoids first + count, which could wrap around and pass
  // the check.
  if (range.first > capacity_ || range.count > capacity_ - range.first) {
    throw HostError("descriptor slots " + std::to_string(range.first) + "+" +
                    std::to_string(range.count) + " are outside the heap of " +
                    std::to_string(capacity_));
  }
  auto next = std::lower_bound(free_.begin(), free_.end(), range,
                               [](const SlotRange& a, const SlotRange& b) { return a.first < b.first; });
  // Ranges that merely touch do not overlap: {0, 4} and {4, 2} are accepted and merged below.
  const bool overlaps_next = next != free_.end() && range.first + range.count > next->first;
  const bool overlaps_previous =
      next != free_.begin() && std::prev(next)->first + std::prev(next)->count > range.first;
  if (overlaps_next || overlaps_previous) {
    throw HostError("descriptor slots " + std::to_string(range.first) + "+" +
                    std::to_string(range.count) + " freed twice");
  }
  next = free_.insert(next, range);
  // The following range is absorbed first, so the preceding one then takes in the combined run.
  // With {0, 2} and {5, 3} free, returning {2, 3} gives {2, 6} and then {0, 8}.
  if (std::next(next) != free_.end() && next->first + next->count == std::next(next)->first) {
    next->count += std::next(next)->count;
    free_.erase(std::next(next));
  }
  if (next != free_.begin() && std::prev(next)->first + std::prev(next)->count == next->first) {
    std::prev(next)->count += next->count;
    free_.erase(next);
  }
}

D3D12_CPU_DESCRIPTOR_HANDLE SlotAllocator::Cpu(uint32_t slot) const {
  return {cpu_start_.ptr + static_cast<SIZE_T>(slot) * increment_};
}

D3D12_GPU_DESCRIPTOR_HANDLE SlotAllocator::Gpu(uint32_t slot) const {
  // The slot is widened before the multiplication so that a large offset is not cut to 32 bits.
  return {gpu_start_.ptr + static_cast<UINT64>(slot) * increment_};
}

uint32_t SlotAllocator::free_count() const {
  uint32_t total = 0;
  for (const SlotRange& range : free_) total += range.count;
  return total;
}

}  // namespace qvx::taau::host
