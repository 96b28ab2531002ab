#include "host/device.h"

#include <cstring>
#include <utility>

#include "host/host_error.h"

namespace qvx::taau::host {
namespace {

// D3D12 accepts a buffer only with one row, one slice, one mip, unknown format, one sample and
// row-major layout, so just the size and the flags vary.
D3D12_RESOURCE_DESC BufferDesc(uint64_t bytes, D3D12_RESOURCE_FLAGS flags) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Alignment = 0;
  desc.Width = bytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc = {1, 0};
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = flags;
  return desc;
}

}  // namespace

Device::Device(const DeviceOptions& options) {
  ThrowIfFailed(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(device_.ReleaseAndGetAddressOf())),
                "D3D12CreateDevice");

  D3D12_COMMAND_QUEUE_DESC queue_desc{};
  queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  ThrowIfFailed(device_->CreateCommandQueue(&queue_desc, IID_PPV_ARGS(queue_.ReleaseAndGetAddressOf())),
                "CreateCommandQueue");
  ThrowIfFailed(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                IID_PPV_ARGS(allocator_.ReleaseAndGetAddressOf())),
                "CreateCommandAllocator");
  ThrowIfFailed(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator_.Get(), nullptr,
                                           IID_PPV_ARGS(command_list_.ReleaseAndGetAddressOf())),
                "CreateCommandList");
  ThrowIfFailed(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence_.ReleaseAndGetAddressOf())),
                "CreateFence");

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = options.descriptor_capacity;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  ThrowIfFailed(device_->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(descriptor_heap_.ReleaseAndGetAddressOf())),
                "CreateDescriptorHeap (" + std::to_string(options.descriptor_capacity) + " slots)");
  slots_ = SlotAllocator(descriptor_heap_->GetCPUDescriptorHandleForHeapStart(),
                         descriptor_heap_->GetGPUDescriptorHandleForHeapStart(),
                         device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV),
                         options.descriptor_capacity);

  // The heap must be set before descriptor tables that point into it; resetting the list clears
  // this, so Reopen sets it again.
  ID3D12DescriptorHeap* heaps[] = {descriptor_heap_.Get()};
  command_list_->SetDescriptorHeaps(1, heaps);
}

// SignalAndWait returns a failure as text, which is dropped here because a destructor must not
// throw.
Device::~Device() {
  // Nothing submitted may still be running when the objects go.
  if (queue_ && fence_) SignalAndWait();
}

void Device::Submit() {
  std::string failure;
  const HRESULT closed = command_list_->Close();
  if (SUCCEEDED(closed)) {
    ID3D12CommandList* lists[] = {command_list_.Get()};
    queue_->ExecuteCommandLists(1, lists);
    // A retry signals a new, higher value: if waiting for 5 fails but 6 is reached, the queue has
    // also finished everything ahead of 6. The submission still counts as failed, since failure
    // keeps its text.
    failure = SignalAndWait();
    // Nothing may be in flight when the allocator is reset: try once more before giving up.
    if (!failure.empty() && !SignalAndWait().empty()) {
      // Leaves before Reopen, because an allocator whose commands may still be running must not be
      // reset.
      throw HostError(failure + "; the queue could not be drained");
    }
  } else {
    failure = "ID3D12GraphicsCommandList::Close failed: HRESULT " + HresultText(closed);
    // The list may still be recording; it must be closed before its allocator is reset.
    command_list_->Close();
  }
  // Reopened after a failure as well, so that one failed submission does not end the device.
  Reopen();
  if (!failure.empty()) throw HostError(failure);
}

std::string Device::SignalAndWait() {
  // The value grows with each call, also after a failed one, so an older signal cannot satisfy a
  // newer wait.
  const uint64_t value = ++fence_value_;
  HRESULT hr = queue_->Signal(fence_.Get(), value);
  if (FAILED(hr)) return "ID3D12CommandQueue::Signal failed: HRESULT " + HresultText(hr);
  // A null event makes the call block until the fence reaches the value.
  hr = fence_->SetEventOnCompletion(value, nullptr);
  if (FAILED(hr)) return "ID3D12Fence::SetEventOnCompletion failed: HRESULT " + HresultText(hr);
  // Device removal sets a fence to UINT64_MAX, which would pass as completed in the comparison
  // with value, so it is tested first.
  const uint64_t completed = fence_->GetCompletedValue();
  if (completed == UINT64_MAX) {
    return "device removed during submission: reason " + HresultText(device_->GetDeviceRemovedReason());
  }
  if (completed < value) {
    return "fence at " + std::to_string(completed) + " after waiting for " + std::to_string(value);
  }
  return {};
}

// The allocator may be reset only when the GPU has finished its commands and the list is closed.
// It goes first, because resetting the list starts recording into it again.
void Device::Reopen() {
  ThrowIfFailed(allocator_->Reset(), "ID3D12CommandAllocator::Reset");
  ThrowIfFailed(command_list_->Reset(allocator_.Get(), nullptr), "ID3D12GraphicsCommandList::Reset");
  ID3D12DescriptorHeap* heaps[] = {descriptor_heap_.Get()};
  command_list_->SetDescriptorHeaps(1, heaps);
}

// The caller must keep the buffer alive until commands using it have finished, since a command
// list holds no reference. Upload heaps must start in GENERIC_READ and readback heaps in
// COPY_DEST; what only labels the error text.
ComPtr<ID3D12Resource> Device::CreateBuffer(uint64_t bytes, D3D12_HEAP_TYPE heap, D3D12_RESOURCE_FLAGS flags,
                                            D3D12_RESOURCE_STATES initial_state, const std::string& what) {
  D3D12_HEAP_PROPERTIES heap_properties{};
  heap_properties.Type = heap;
  heap_properties.CPUPageProperty = D3D12_CPU_PAGE_PROPERTY_UNKNOWN;
  heap_properties.MemoryPoolPreference = D3D12_MEMORY_POOL_UNKNOWN;
  heap_properties.CreationNodeMask = 1;
  heap_properties.VisibleNodeMask = 1;
  const D3D12_RESOURCE_DESC desc = BufferDesc(bytes, flags);
  ComPtr<ID3D12Resource> buffer;
  ThrowIfFailed(device_->CreateCommittedResource(&heap_properties, D3D12_HEAP_FLAG_NONE, &desc, initial_state,
                                                 nullptr, IID_PPV_ARGS(buffer.ReleaseAndGetAddressOf())),
                "CreateCommittedResource (" + what + ", " + std::to_string(bytes) + " bytes)");
  return buffer;
}

// On entry state must match what the commands recorded so far leave the resource in, as it becomes
// StateBefore. Equal states return early, because D3D12 does not accept a transition between
// identical states.
void Device::Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES& state, D3D12_RESOURCE_STATES after) {
  if (state == after) return;
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = state;
  barrier.Transition.StateAfter = after;
  command_list_->ResourceBarrier(1, &barrier);
  state = after;
}

// Orders unordered accesses where the state stays the same, such as two dispatches writing one
// buffer, for which Transition would record nothing.
void Device::UavBarrier(ID3D12Resource* resource) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.UAV.pResource = resource;
  command_list_->ResourceBarrier(1, &barrier);
}

void Device::RecordUpload(ID3D12Resource* buffer, D3D12_RESOURCE_STATES& state, const UploadBuffer& from,
                          uint64_t bytes, uint64_t offset) {
  if (bytes > from.size()) {
    throw HostError("cannot copy " + std::to_string(bytes) + " bytes from an upload buffer of " +
                    std::to_string(from.size()));
  }
  if (bytes == 0) return;
  const D3D12_RESOURCE_STATES resting = state;
  Transition(buffer, state, D3D12_RESOURCE_STATE_COPY_DEST);
  command_list_->CopyBufferRegion(buffer, offset, from.resource(), 0, bytes);
  Transition(buffer, state, resting);
}

void Device::RecordReadback(ID3D12Resource* buffer, D3D12_RESOURCE_STATES& state, const ReadbackBuffer& to,
                            uint64_t bytes, uint64_t offset) {
  if (bytes > to.size()) {
    throw HostError("cannot copy " + std::to_string(bytes) + " bytes into a readback buffer of " +
                    std::to_string(to.size()));
  }
  if (bytes == 0) return;
  const D3D12_RESOURCE_STATES resting = state;
  Transition(buffer, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  command_list_->CopyBufferRegion(to.resource(), 0, buffer, offset, bytes);
  Transition(buffer, state, resting);
}

void Device::Discard() {
  command_list_->Close();
  Reopen();
}

void Device::Upload(ID3D12Resource* buffer, D3D12_RESOURCE_STATES& state, std::span<const uint8_t> bytes,
                    uint64_t offset) {
  if (bytes.empty()) return;
  UploadBuffer staging(*this, bytes.size());
  staging.Write(bytes);
  RecordUpload(buffer, state, staging, bytes.size(), offset);
  Submit();
}

std::vector<uint8_t> Device::Readback(ID3D12Resource* buffer, D3D12_RESOURCE_STATES& state, uint64_t bytes,
                                      uint64_t offset) {
  if (bytes == 0) return {};
  const ReadbackBuffer staging(*this, bytes);
  RecordReadback(buffer, state, staging, bytes, offset);
  Submit();
  std::vector<uint8_t> result(bytes);
  staging.Read(result);
  return result;
}

UploadBuffer::UploadBuffer(Device& device, uint64_t bytes)
    : buffer_(device.CreateBuffer(bytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_FLAG_NONE,
                                  D3D12_RESOURCE_STATE_GENERIC_READ, "upload buffer")),
      size_(bytes) {
  void* mapped = nullptr;
  const D3D12_RANGE nothing_read{0, 0};
  ThrowIfFailed(buffer_->Map(0, &nothing_read, &mapped), "ID3D12Resource::Map (upload buffer)");
  mapped_ = static_cast<uint8_t*>(mapped);
}

UploadBuffer::UploadBuffer(UploadBuffer&& other) noexcept
    : buffer_(std::move(other.buffer_)), mapped_(std::exchange(other.mapped_, nullptr)), size_(other.size_) {}

UploadBuffer& UploadBuffer::operator=(UploadBuffer&& other) noexcept {
  if (this != &other) {
    if (mapped_) buffer_->Unmap(0, nullptr);
    buffer_ = std::move(other.buffer_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

UploadBuffer::~UploadBuffer() {
  if (mapped_) buffer_->Unmap(0, nullptr);
}

void UploadBuffer::Write(std::span<const uint8_t> bytes) {
  if (bytes.size() > size_) {
    throw HostError("cannot write " + std::to_string(bytes.size()) + " bytes into an upload buffer of " +
                    std::to_string(size_));
  }
  if (!bytes.empty()) std::memcpy(mapped_, bytes.data(), bytes.size());
}

ReadbackBuffer::ReadbackBuffer(Device& device, uint64_t bytes)
    : buffer_(device.CreateBuffer(bytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_FLAG_NONE,
                                  D3D12_RESOURCE_STATE_COPY_DEST, "readback buffer")),
      size_(bytes) {}

void ReadbackBuffer::Read(std::span<uint8_t> out) const {
  if (out.size() > size_) {
    throw HostError("cannot read " + std::to_string(out.size()) + " bytes from a readback buffer of " +
                    std::to_string(size_));
  }
  if (out.empty()) return;
  void* mapped = nullptr;
  const D3D12_RANGE read{0, static_cast<SIZE_T>(out.size())};
  ThrowIfFailed(buffer_->Map(0, &read, &mapped), "ID3D12Resource::Map (readback buffer)");
  std::memcpy(out.data(), mapped, out.size());
  const D3D12_RANGE nothing_written{0, 0};
  buffer_->Unmap(0, &nothing_written);
}

uint64_t Device::TimestampFrequency() const {
  UINT64 frequency = 0;
  ThrowIfFailed(queue_->GetTimestampFrequency(&frequency), "ID3D12CommandQueue::GetTimestampFrequency");
  return frequency;
}

GpuTimestamps::GpuTimestamps(Device& device, uint32_t capacity)
    : device_(&device), capacity_(capacity), frequency_(device.TimestampFrequency()) {
  if (capacity_ == 0) throw HostError("GpuTimestamps needs at least one timestamp");
  D3D12_QUERY_HEAP_DESC desc{};
  desc.Type = D3D12_QUERY_HEAP_TYPE_TIMESTAMP;
  desc.Count = capacity_;
  desc.NodeMask = 0;
  ThrowIfFailed(device.device()->CreateQueryHeap(&desc, IID_PPV_ARGS(query_heap_.ReleaseAndGetAddressOf())),
                "CreateQueryHeap (" + std::to_string(capacity_) + " timestamps)");
  // Eight bytes per timestamp, so 16 of them take 128 bytes. The buffer stays in COPY_DEST, the
  // state ResolveQueryData needs, so Resolve records no barrier.
  readback_ = device.CreateBuffer(uint64_t{capacity_} * sizeof(uint64_t), D3D12_HEAP_TYPE_READBACK,
                                  D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_COPY_DEST, "timestamp readback");
}

void GpuTimestamps::Mark(uint32_t index) {
  if (index >= capacity_) {
    throw HostError("timestamp " + std::to_string(index) + " beyond " + std::to_string(capacity_));
  }
  device_->command_list()->EndQuery(query_heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, index);
}

void GpuTimestamps::Resolve(uint32_t count) {
  if (count > capacity_) {
    throw HostError("cannot resolve " + std::to_string(count) + " of " + std::to_string(capacity_) + " timestamps");
  }
  // Timestamp i lands at byte 8 * i. Each index below count must have been marked, since D3D12
  // does not allow resolving a query that was never written.
  device_->command_list()->ResolveQueryData(query_heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0, count,
                                            readback_.Get(), 0);
}

// Meaningful only after a Submit that followed Resolve; before that the buffer does not hold the
// new ticks.
std::vector<uint64_t> GpuTimestamps::Read(uint32_t count) const {
  if (count > capacity_) {
    throw HostError("cannot read " + std::to_string(count) + " of " + std::to_string(capacity_) + " timestamps");
  }
  std::vector<uint64_t> ticks(count);
  if (count == 0) return ticks;
  void* mapped = nullptr;
  const D3D12_RANGE range{0, count * sizeof(uint64_t)};
  ThrowIfFailed(readback_->Map(0, &range, &mapped), "ID3D12Resource::Map (timestamp readback)");
  std::memcpy(ticks.data(), mapped, count * sizeof(uint64_t));
  const D3D12_RANGE nothing_written{0, 0};
  readback_->Unmap(0, &nothing_written);
  return ticks;
}

// end must not be earlier than begin, as the unsigned subtraction would wrap to a huge value. At
// 10,000,000 ticks per second, 25,000 ticks give 0.0025 seconds.
double GpuTimestamps::Seconds(uint64_t begin, uint64_t end) const {
  return frequency_ == 0 ? 0.0 : static_cast<double>(end - begin) / static_cast<double>(frequency_);
}

}  // namespace qvx::taau::host
