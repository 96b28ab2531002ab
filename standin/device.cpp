// The device: its Vulkan context, command queues, allocators and lists, descriptor heaps, fences,
// query heaps, and D3D12CreateDevice.
#include <algorithm>

#include "standin/commands.h"
#include "standin/device_calls.h"
#include "standin/objects.h"

namespace qvx::taau::standin::details {

// Pairs the recorded message with the code to return, so that a failing check is a single return
// statement.
HRESULT Invalid(HRESULT hr, const std::string& message) {
  ReportError(message);
  return hr;
}

// --- fence and query heap -----------------------------------------------------------------------

UINT64 Fence::GetCompletedValue() {
  std::lock_guard lock(mutex_);
  return value_;
}

// Returns at once if the value is already reached. Otherwise a null event means blocking until it
// is, as in D3D12, while a real event is refused. The 30-second limit turns a wait that nothing
// would end into a recorded error instead of a hang.
HRESULT Fence::SetEventOnCompletion(UINT64 value, HANDLE event) {
  HRESULT injected;
  if (FaultFires("ID3D12Fence::SetEventOnCompletion", &injected)) return injected;
  std::unique_lock lock(mutex_);
  if (value_ >= value) return S_OK;
  if (event != nullptr) {
    return Invalid(E_NOTIMPL, "SetEventOnCompletion: fence" + Quote(Name()) + " has not reached " +
                              std::to_string(value) + "; the stand-in cannot signal events, pass a null event to wait");
  }
  // Queues run synchronously, so only a Signal from another thread can still complete it.
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return value_ >= value; })) {
    return Invalid(E_FAIL, "SetEventOnCompletion: fence" + Quote(Name()) + " never reached " + std::to_string(value) +
                           " (it is at " + std::to_string(value_) + " and no queued work signals it)");
  }
  return S_OK;
}

// The value is stored under the mutex that waiters test it with, so none can miss the change. All
// are woken because each may wait for a different value: a signal of 5 releases those waiting for
// 3 and 5, not one waiting for 6.
HRESULT Fence::Signal(UINT64 value) {
  {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  changed_.notify_all();
  return S_OK;
}

QueryHeap::~QueryHeap() { vkDestroyQueryPool(vk_->device, pool_, nullptr); }

// --- device -------------------------------------------------------------------------------------

Device::~Device() = default;

// An empty string means success; anything else is the reason, which D3D12CreateDevice puts in its
// error. It must run before any other method that uses the Vulkan context.
std::string Device::Initialize() {
  vk_ = std::make_shared<VulkanContext>();
  return vk_->Initialize();
}

// Calls FaultFires to have the call counted. The result is dropped because the return type has no
// room for an error code.
UINT Device::GetNodeCount() {
  HRESULT injected;
  FaultFires("ID3D12Device::GetNodeCount", &injected);
  return 1;
}

// An armed fault is the only way to make this report a removed device.
HRESULT Device::GetDeviceRemovedReason() {
  HRESULT injected;
  if (FaultFires("ID3D12Device::GetDeviceRemovedReason", &injected)) return injected;
  return S_OK;
}

// The value is fixed, so it cannot tell two devices apart.
LUID Device::GetAdapterLuid() {
  HRESULT injected;
  FaultFires("ID3D12Device::GetAdapterLuid", &injected);
  return LUID{0x51A4D, 0};
}

// Keyed by the heap's first CPU handle, which is what lets FindCpuSlot search by address. The map
// takes no reference, so a heap has to be unregistered before it is destroyed.
void Device::RegisterHeap(DescriptorHeap* heap) {
  std::lock_guard lock(heaps_mutex_);
  heaps_[heap->cpu_base()] = heap;
}

void Device::UnregisterHeap(DescriptorHeap* heap) {
  std::lock_guard lock(heaps_mutex_);
  heaps_.erase(heap->cpu_base());
}

// Turns a CPU handle back into its heap and slot index. On success only the slot is written, on
// failure only the error. The returned pointer carries no added reference.
DescriptorHeap* Device::FindCpuSlot(uint64_t cpu_handle, size_t* slot, std::string* error) {
  std::lock_guard lock(heaps_mutex_);
  // Finds the first heap that starts after the handle; the one before it is the only candidate.
  // With bases 65536 and 131072, a handle of 131072 plus two increments gives the second heap and
  // slot 2. If the result is begin(), the handle lies below every heap.
  auto it = heaps_.upper_bound(cpu_handle);
  if (it != heaps_.begin()) {
    --it;
    DescriptorHeap* heap = it->second;
    const uint64_t offset = cpu_handle - heap->cpu_base();
    if (offset % kDescriptorIncrement == 0 && offset / kDescriptorIncrement < heap->desc().NumDescriptors) {
      *slot = offset / kDescriptorIncrement;
      return heap;
    }
    // The handle falls within the heap but between two descriptors, which gets its own message, as
    // it suggests wrong increment arithmetic rather than a dead heap.
    if (offset / kDescriptorIncrement < heap->desc().NumDescriptors) {
      *error = "CPU descriptor handle " + std::to_string(cpu_handle) + " is not on a descriptor boundary of heap" +
               Quote(heap->Name());
      return nullptr;
    }
  }
  *error = "CPU descriptor handle " + std::to_string(cpu_handle) + " is not inside any live descriptor heap";
  return nullptr;
}

HRESULT Device::CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateCommandQueue", out);
  if (desc == nullptr) return Invalid(E_INVALIDARG, "CreateCommandQueue: pDesc is null");
  if (desc->Type != D3D12_COMMAND_LIST_TYPE_DIRECT && desc->Type != D3D12_COMMAND_LIST_TYPE_COMPUTE &&
      desc->Type != D3D12_COMMAND_LIST_TYPE_COPY) {
    return Invalid(E_INVALIDARG, "CreateCommandQueue: queue type " + std::to_string(desc->Type) +
                                 " is not supported (DIRECT, COMPUTE or COPY)");
  }
  auto* queue = new CommandQueue(this, vk_, *desc);
  std::string error = queue->Initialize();
  if (!error.empty()) {
    // A new object starts with one reference, so this Release destroys the queue that failed to
    // initialise.
    queue->Release();
    return Invalid(E_OUTOFMEMORY, "CreateCommandQueue: " + error);
  }
  return HandOut(queue, riid, out);
}

HRESULT Device::CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateCommandAllocator", out);
  if (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE &&
      type != D3D12_COMMAND_LIST_TYPE_COPY) {
    return Invalid(E_INVALIDARG, "CreateCommandAllocator: list type " + std::to_string(type) + " is not supported");
  }
  return HandOut(new CommandAllocator(this, type), riid, out);
}

HRESULT Device::CreateCommandList(UINT, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                                  ID3D12PipelineState* initial, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateCommandList", out);
  if (allocator == nullptr) return Invalid(E_INVALIDARG, "CreateCommandList: pCommandAllocator is null");
  // The cast is unchecked: the allocator must be one that this layer created.
  auto* alloc = static_cast<CommandAllocator*>(allocator);
  if (alloc->type() != type) {
    return Invalid(E_INVALIDARG, "CreateCommandList: the allocator's type " + std::to_string(alloc->type()) +
                                 " differs from the list type " + std::to_string(type));
  }
  // An allocator can serve one recording list at a time, as in D3D12, so a list still recording
  // has to be closed before another is created on it.
  if (alloc->open_list() != nullptr) {
    return Invalid(E_INVALIDARG, "CreateCommandList: the allocator is in use by a command list that is recording");
  }
  auto* list = new CommandList(this, type);
  // Opened before it is handed out, because D3D12 creates command lists in the recording state.
  list->Open(alloc, static_cast<PipelineState*>(initial));
  return HandOut(list, riid, out);
}

HRESULT Device::CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateDescriptorHeap", out);
  if (desc == nullptr) return Invalid(E_INVALIDARG, "CreateDescriptorHeap: pDescriptorHeapDesc is null");
  if (desc->Type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV) {
    return Invalid(E_NOTIMPL, "CreateDescriptorHeap: heap type " + std::to_string(desc->Type) +
                              " is not supported by the stand-in (CBV_SRV_UAV only)");
  }
  if (desc->NumDescriptors == 0 || desc->NumDescriptors > 1000000) {
    return Invalid(E_INVALIDARG, "CreateDescriptorHeap: NumDescriptors " + std::to_string(desc->NumDescriptors) +
                                 " is outside 1..1000000");
  }
  uint64_t cpu, gpu;
  {
    std::lock_guard lock(heaps_mutex_);
    // One spare slot keeps the handle just past the last descriptor from being the next heap's
    // base, and spans are rounded up to 64 KiB. If the increment were 32, 2047 descriptors would
    // take exactly 65536 bytes and 2048 would take 131072.
    const uint64_t span = (uint64_t{desc->NumDescriptors} + 1) * kDescriptorIncrement;
    cpu = next_cpu_base_;
    gpu = next_gpu_base_;
    // The bases only move forward here, so a handle left over from a destroyed heap does not match
    // a newer one. The lock ends before the heap is built, as RegisterHeap takes the same mutex.
    next_cpu_base_ += (span + 0xFFFF) & ~0xFFFFull;
    next_gpu_base_ += (span + 0xFFFF) & ~0xFFFFull;
  }
  return HandOut(new DescriptorHeap(this, *desc, cpu, gpu), riid, out);
}

UINT Device::GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE) {
  HRESULT injected;
  FaultFires("ID3D12Device::GetDescriptorHandleIncrementSize", &injected);
  return kDescriptorIncrement;
}

HRESULT Device::CreateFence(UINT64 initial, D3D12_FENCE_FLAGS, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateFence", out);
  return HandOut(new Fence(this, initial), riid, out);
}

HRESULT Device::CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateQueryHeap", out);
  if (desc == nullptr) return Invalid(E_INVALIDARG, "CreateQueryHeap: pDesc is null");
  if (desc->Type != D3D12_QUERY_HEAP_TYPE_TIMESTAMP) {
    return Invalid(E_NOTIMPL, "CreateQueryHeap: only TIMESTAMP query heaps are supported by the stand-in");
  }
  if (desc->Count == 0) return Invalid(E_INVALIDARG, "CreateQueryHeap: Count is 0");
  VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = desc->Count;
  VkQueryPool pool;
  // The pool is created first, so no QueryHeap object exists without one; the heap then owns it
  // and destroys it in its destructor.
  if (vkCreateQueryPool(vk_->device, &info, nullptr, &pool) != VK_SUCCESS) {
    return Invalid(E_OUTOFMEMORY, "CreateQueryHeap: vkCreateQueryPool failed");
  }
  return HandOut(new QueryHeap(this, vk_, *desc, pool), riid, out);
}

}  // namespace qvx::taau::standin::details

using namespace qvx::taau::standin::details;

extern "C" TAAU_STANDIN_API HRESULT WINAPI D3D12CreateDevice(IUnknown*, D3D_FEATURE_LEVEL minimum_level, REFIID riid,
                                                             void** out) {
  // Cleared before any check, so that the failures below leave the caller with a null pointer.
  if (out) *out = nullptr;
  HRESULT injected;
  if (FaultFires("D3D12CreateDevice", &injected)) return injected;
  if (minimum_level < D3D_FEATURE_LEVEL_11_0 || minimum_level > D3D_FEATURE_LEVEL_12_1) {
    return Invalid(E_INVALIDARG, "D3D12CreateDevice: minimum feature level " + std::to_string(minimum_level) +
                                 " is outside 11_0..12_1");
  }
  // Refuses an unknown interface before a Vulkan context is built. Unlike the other argument
  // checks, this records no validation error.
  if (!SameIid(riid, __uuidof(ID3D12Device)) && !SameIid(riid, __uuidof(IUnknown)) &&
      !SameIid(riid, __uuidof(ID3D12Object))) {
    return E_NOINTERFACE;
  }
  auto* device = new Device();
  std::string error = device->Initialize();
  if (!error.empty()) {
    device->Release();
    return Invalid(DXGI_ERROR_UNSUPPORTED, "D3D12CreateDevice: " + error);
  }
  return HandOut(device, riid, out);
}

namespace qvx::taau::standin {

// Asks for the size in bytes first, then for the data. The buffer has one extra zero element, so
// the loop ends even if the name was stored without a terminator: "ab" stored with one is three
// characters, read into four. Characters outside ASCII become '?', and a missing name gives an
// empty string.
std::string DebugName(ID3D12Object* object) {
  if (object == nullptr) return {};
  UINT size = 0;
  if (object->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, nullptr) != S_OK || size == 0) return {};
  std::vector<WCHAR> name(size / sizeof(WCHAR) + 1, 0);
  if (object->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, name.data()) != S_OK) return {};
  std::string narrow;
  for (WCHAR c : name) {
    if (c == 0) break;
    narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return narrow;
}

AdapterDescription DescribeAdapter(ID3D12Device* device) {
  // The cast gives null for a null pointer or a device of another implementation, and both get a
  // default description. The flag is true when Vulkan reports a CPU device, as it does for
  // lavapipe.
  const auto* ours = dynamic_cast<details::Device*>(device);
  if (ours == nullptr || !ours->vk()) return {};
  const VkPhysicalDeviceProperties& p = ours->vk()->properties;
  return {p.deviceName, p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU};
}

}  // namespace qvx::taau::standin
