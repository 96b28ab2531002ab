// A D3D12 device with what a host needs around the plug-in: one queue, allocator and
// command list, a fence, a shader-visible descriptor heap, buffers with upload and
// readback, and GPU timestamps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gpu/com_ptr.h"
#include "host/descriptor_slots.h"
#include "plugin/platform.h"

namespace qvx::taau::host {

using details::ComPtr;

class UploadBuffer;
class ReadbackBuffer;

struct DeviceOptions {
  uint32_t descriptor_capacity = 4096;  // slots of the CBV/SRV/UAV heap
};

class Device {
 public:
  // Throws HostError naming the call that failed.
  explicit Device(const DeviceOptions& options = {});
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  ID3D12Device* device() const { return device_.Get(); }
  ID3D12CommandQueue* queue() const { return queue_.Get(); }
  // Open for recording, with the descriptor heap set.
  ID3D12GraphicsCommandList* command_list() const { return command_list_.Get(); }
  ID3D12DescriptorHeap* descriptor_heap() const { return descriptor_heap_.Get(); }
  SlotAllocator& descriptor_slots() { return slots_; }

  // Closes the command list, executes it, waits for it and opens it again. On failure the
  // list is still reopened (what it held is dropped) and HostError names the failed call.
  void Submit();
  // Drops what the command list holds, unexecuted, and opens it again: what a failed call
  // recorded never runs later with another's work.
  void Discard();

  ComPtr<ID3D12Resource> CreateBuffer(uint64_t bytes, D3D12_HEAP_TYPE heap, D3D12_RESOURCE_FLAGS flags,
                                      D3D12_RESOURCE_STATES initial_state, const std::string& what);
  // Records a transition of the whole resource and updates state.
  void Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES& state, D3D12_RESOURCE_STATES after);
  // A UAV barrier on one resource, or on all with null.
  void UavBarrier(ID3D12Resource* resource = nullptr);

  // Record a copy between a default-heap buffer and a staging buffer (from the start of the
  // staging buffer); the buffer ends in the state it was in. Submission is the caller's.
  void RecordUpload(ID3D12Resource* buffer, D3D12_RESOURCE_STATES& state, const UploadBuffer& from, uint64_t bytes,
                    uint64_t offset = 0);
  void RecordReadback(ID3D12Resource* buffer, D3D12_RESOURCE_STATES& state, const ReadbackBuffer& to, uint64_t bytes,
                      uint64_t offset = 0);

  // Copies bytes into a default-heap buffer at offset through an upload buffer and submits;
  // the buffer ends in the state it was in.
  void Upload(ID3D12Resource* buffer, D3D12_RESOURCE_STATES& state, std::span<const uint8_t> bytes,
              uint64_t offset = 0);
  // Submits a copy of bytes from offset into a readback buffer and returns them.
  std::vector<uint8_t> Readback(ID3D12Resource* buffer, D3D12_RESOURCE_STATES& state, uint64_t bytes,
                                uint64_t offset = 0);

  // Ticks per second of the queue's timestamps.
  uint64_t TimestampFrequency() const;

 private:
  // Empty on success, else what failed.
  std::string SignalAndWait();
  void Reopen();

  ComPtr<ID3D12Device> device_;
  ComPtr<ID3D12CommandQueue> queue_;
  ComPtr<ID3D12CommandAllocator> allocator_;
  ComPtr<ID3D12GraphicsCommandList> command_list_;
  ComPtr<ID3D12Fence> fence_;
  uint64_t fence_value_ = 0;
  ComPtr<ID3D12DescriptorHeap> descriptor_heap_;
  SlotAllocator slots_;
};

// An upload-heap buffer, mapped for its whole life (D3D12 allows an upload resource to stay
// mapped): the host only writes it, never reads it (upload memory may be write-combined), and
// never while a copy from it is in flight.
class UploadBuffer {
 public:
  // Throws HostError naming the call that failed.
  UploadBuffer(Device& device, uint64_t bytes);
  UploadBuffer(UploadBuffer&& other) noexcept;
  UploadBuffer& operator=(UploadBuffer&& other) noexcept;
  ~UploadBuffer();

  ID3D12Resource* resource() const { return buffer_.Get(); }
  uint64_t size() const { return size_; }
  // Copies bytes to the start of the buffer; HostError when they do not fit.
  void Write(std::span<const uint8_t> bytes);

 private:
  ComPtr<ID3D12Resource> buffer_;
  uint8_t* mapped_ = nullptr;
  uint64_t size_ = 0;
};

// A readback-heap buffer: the device copies into it, and once the fence of that copy has
// passed the host maps the range it reads, copies it out and unmaps with nothing written.
class ReadbackBuffer {
 public:
  // Throws HostError naming the call that failed.
  ReadbackBuffer(Device& device, uint64_t bytes);

  ID3D12Resource* resource() const { return buffer_.Get(); }
  uint64_t size() const { return size_; }
  // Copies the buffer's first out.size() bytes into out; HostError when it holds fewer or the
  // map fails.
  void Read(std::span<uint8_t> out) const;

 private:
  ComPtr<ID3D12Resource> buffer_;
  uint64_t size_ = 0;
};

// Timestamps written on the device's command list: Mark(i) writes timestamp i, Resolve
// copies the first count into a readback buffer, and after the next Submit Read returns
// them in ticks of Device::TimestampFrequency.
class GpuTimestamps {
 public:
  GpuTimestamps(Device& device, uint32_t capacity);

  void Mark(uint32_t index);
  void Resolve(uint32_t count);
  std::vector<uint64_t> Read(uint32_t count) const;
  uint32_t capacity() const { return capacity_; }
  // Seconds between two timestamps.
  double Seconds(uint64_t begin, uint64_t end) const;

 private:
  Device* device_;
  uint32_t capacity_;
  uint64_t frequency_;
  ComPtr<ID3D12QueryHeap> query_heap_;
  ComPtr<ID3D12Resource> readback_;
};

}  // namespace qvx::taau::host
