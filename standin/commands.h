// Command allocators, command lists (recorded as plain commands, translated to Vulkan when
// executed) and command queues (submit and wait).
#pragma once

#include <variant>

#include "standin/objects.h"

namespace qvx::taau::standin::details {

class CommandList;

// Tracks which list is recording with it and owns no command memory. Lists consult this before
// opening, so that two of them never record with one allocator through Reset.
class CommandAllocator final : public DeviceChild<ID3D12CommandAllocatorNotImpl, ID3D12CommandAllocator,
                                                  ID3D12Pageable, ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  CommandAllocator(ID3D12Device* device, D3D12_COMMAND_LIST_TYPE type)
      : DeviceChild("ID3D12CommandAllocator", device), type_(type) {}
  HRESULT STDMETHODCALLTYPE Reset() override;

  D3D12_COMMAND_LIST_TYPE type() const { return type_; }
  // The lock covers this single read, and the returned pointer is not an owning one. It is null
  // when no list is recording.
  CommandList* open_list() const {
    std::lock_guard lock(mutex_);
    return open_list_;
  }
  void set_open_list(CommandList* list) {
    std::lock_guard lock(mutex_);
    open_list_ = list;
  }

 private:
  D3D12_COMMAND_LIST_TYPE type_;
  mutable std::mutex mutex_;
  // Cleared by the list when it closes or is destroyed while recording, so it does not outlive the
  // list.
  CommandList* open_list_ = nullptr;
};

// A self-contained snapshot of the state at the time of the call. The references keep the pipeline
// and heap alive until the list is reopened or destroyed, but the descriptors in the heap are not
// copied and are read at execution.
struct DispatchCommand {
  Ref<PipelineState> pipeline;
  Ref<DescriptorHeap> heap;              // the CBV/SRV/UAV heap set at the time
  std::vector<uint64_t> tables;          // per root parameter: GPU handle
  std::vector<uint32_t> constants;       // all root constants, packed
  std::vector<uint32_t> constant_start;  // per root parameter: index into constants
  uint32_t groups[3];
};
// Carries no data, because every barrier is translated into the same global one.
struct BarrierCommand {};
struct CopyCommand {
  // Weak, so a recorded list does not extend a buffer's life; a copy whose buffer is gone by
  // execution is skipped.
  std::weak_ptr<ResourceCore> dst, src;
  uint64_t dst_offset, src_offset, bytes;
};
// Unlike buffers, the query heap is held strongly, so it is still there at execution.
struct TimestampCommand {
  Ref<QueryHeap> heap;
  uint32_t index;
};
// Copies count results of 8 bytes each, starting at query start, to the given byte offset in the
// destination.
struct ResolveCommand {
  Ref<QueryHeap> heap;
  uint32_t start, count;
  std::weak_ptr<ResourceCore> dst;
  uint64_t offset;
};
using Command = std::variant<DispatchCommand, BarrierCommand, CopyCommand, TimestampCommand, ResolveCommand>;

// Goes from recording to closed and back: Open or Reset starts a recording, Close ends it, and
// only a closed list can be executed. The commands survive execution, so a closed list can be
// executed again until it is reset. Recording itself takes no lock, so one thread at a time should
// use a list.
class CommandList final : public DeviceChild<ID3D12GraphicsCommandListNotImpl, ID3D12GraphicsCommandList,
                                             ID3D12CommandList, ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  CommandList(ID3D12Device* device, D3D12_COMMAND_LIST_TYPE type) : DeviceChild("ID3D12GraphicsCommandList", device), type_(type) {}
  ~CommandList() override;

  // Starts recording with `allocator`.
  void Open(CommandAllocator* allocator, PipelineState* initial);

  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType() override { return type_; }
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial) override;
  void STDMETHODCALLTYPE Dispatch(UINT x, UINT y, UINT z) override;
  void STDMETHODCALLTYPE CopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src, UINT64 src_offset,
                                          UINT64 bytes) override;
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState* pipeline) override;
  void STDMETHODCALLTYPE ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) override;
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) override;
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature* root_signature) override;
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE table) override;
  void STDMETHODCALLTYPE SetComputeRoot32BitConstant(UINT index, UINT value, UINT offset) override;
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT index, UINT count, const void* values, UINT offset) override;
  void STDMETHODCALLTYPE EndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) override;
  void STDMETHODCALLTYPE ResolveQueryData(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT start, UINT count,
                                          ID3D12Resource* dst, UINT64 offset) override;

  // The queue tests this before it reads commands(), since an open list may still be growing.
  bool closed() const { return closed_; }
  const std::vector<Command>& commands() const { return commands_; }
  std::string Label() const;

 private:
  // Records a validation error against this list (Close then fails).
  void Error(const std::string& message);
  // Returns false after reporting when the list is closed, naming the method that was called;
  // callers then return at once.
  bool Recording(const char* method);

  // What is bound to one root parameter. A table parameter uses the handle, a constants parameter
  // the two vectors, which both have the parameter's value count as their length.
  struct RootArgument {
    bool set = false;
    uint64_t table = 0;
    std::vector<uint32_t> constants;
    std::vector<bool> constants_set;
  };

  D3D12_COMMAND_LIST_TYPE type_;
  // Starts as false, so a new list counts as recording before Open has given it an allocator.
  // Reset refuses such a list, which is why the first recording has to begin with Open.
  bool closed_ = false;
  // Invalid calls since Open; anything above zero makes Close fail.
  uint32_t errors_ = 0;
  Ref<CommandAllocator> allocator_;
  Ref<PipelineState> pipeline_;
  Ref<RootSignature> root_signature_;
  Ref<DescriptorHeap> heap_;
  // One entry per parameter of root_signature_, and empty while none is set.
  std::vector<RootArgument> arguments_;
  std::vector<Command> commands_;
};

// Owns the Vulkan objects needed to run lists and reuses them from one execution to the next.
// Execution is synchronous, so at most one submission of this queue is on the GPU at a time.
class CommandQueue final : public DeviceChild<ID3D12CommandQueueNotImpl, ID3D12CommandQueue, ID3D12Pageable,
                                              ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  CommandQueue(ID3D12Device* device, std::shared_ptr<VulkanContext> vk, const D3D12_COMMAND_QUEUE_DESC& desc)
      : DeviceChild("ID3D12CommandQueue", device), vk_(std::move(vk)), desc_(desc) {}
  ~CommandQueue() override;
  // Creates the Vulkan objects, returning an empty string on success or a message on failure. Call
  // it once, before the first execution.
  std::string Initialize();

  void STDMETHODCALLTYPE ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) override;
  HRESULT STDMETHODCALLTYPE Signal(ID3D12Fence* fence, UINT64 value) override;
  HRESULT STDMETHODCALLTYPE Wait(ID3D12Fence* fence, UINT64 value) override;
  HRESULT STDMETHODCALLTYPE GetTimestampFrequency(UINT64* frequency) override;
  D3D12_COMMAND_QUEUE_DESC STDMETHODCALLTYPE GetDesc() override { return desc_; }

 private:
  // Translates the list into the command buffer being recorded; commands that cannot run are
  // reported and skipped.
  void Translate(const CommandList& list);
  // The where text begins each message and tells the reader which command of which list failed.
  void TranslateDispatch(const std::string& where, const DispatchCommand& d);
  VkDescriptorSet AllocateSet(VkDescriptorSetLayout layout);
  bool EnsureConstantSpace(VkDeviceSize bytes);

  std::shared_ptr<VulkanContext> vk_;
  D3D12_COMMAND_QUEUE_DESC desc_;
  std::mutex mutex_;  // one execution at a time per queue
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cb_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  // Grows on demand and is emptied, not destroyed, at the start of each execution.
  std::vector<VkDescriptorPool> descriptor_pools_;
  // Pools before this index are full for the current execution. When it equals the number of
  // pools, AllocateSet creates another.
  size_t current_pool_ = 0;
  // Root constants of the dispatches in flight, one aligned slice each.
  VkBuffer constants_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory constants_memory_ = VK_NULL_HANDLE;
  // Stays mapped as long as constants_memory_ exists, and is replaced when the buffer grows.
  uint8_t* constants_mapped_ = nullptr;
  VkDeviceSize constants_capacity_ = 0;
  // Byte offset of the next free slice. It stays a multiple of the device's uniform buffer
  // alignment and goes back to zero with each execution.
  VkDeviceSize constants_used_ = 0;
  // Strong references to the resources used by the commands being executed, dropped once the GPU
  // has finished.
  std::vector<std::shared_ptr<ResourceCore>> in_flight_;
  // Scratch space of one dispatch's descriptor writes (kept to avoid reallocation).
  std::vector<VkWriteDescriptorSet> writes_;
  std::vector<VkDescriptorBufferInfo> buffer_infos_;
  std::vector<VkDescriptorImageInfo> image_infos_;
  std::vector<VkBufferView> texel_views_;
  std::vector<uint32_t> formats_;
};

}  // namespace qvx::taau::standin::details
