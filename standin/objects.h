// The stand-in's D3D12 objects on Vulkan.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/com.h"
#include "standin/root_signature.h"
#include "standin/spirv.h"
#include "standin/vulkan.h"

namespace qvx::taau::standin::details {

// Declares the COM objects through which a program drives D3D12 compute work that runs on Vulkan.
// Device creates them, and it maps a raw CPU descriptor handle back to a heap and slot, where a
// view is stored as a Descriptor. A Descriptor refers weakly to the ResourceCore behind a
// Resource, so a stale view can be noticed when the slot is read. On the shader side,
// RootSignature holds the layout and samplers, while PipelineState holds the plan that ties shader
// bindings to root parameters and keeps one Vulkan pipeline per set of storage formats. Device,
// RootSignature and PipelineState have a second step after construction (Initialize,
// CreateSamplers, Build) that reports as a string, because their constructors only store what they
// are given.
class Device;

// --- resources --------------------------------------------------------------------------------

// The Vulkan objects of one committed resource. Shared with descriptors (weakly) and with work
// in flight, so a released resource is detected instead of used.
struct ResourceCore {
  // Sharing the context keeps it alive as long as this core, so the destructor can still reach it
  // even when the core outlives the device object.
  explicit ResourceCore(std::shared_ptr<VulkanContext> context) : vk(std::move(context)) {}
  // The Vulkan handles below are plain values with a single owner; a copied struct would hold the
  // same handles a second time.
  ResourceCore(const ResourceCore&) = delete;
  ResourceCore& operator=(const ResourceCore&) = delete;
  ~ResourceCore();

  bool is_buffer() const { return desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER; }
  std::string Label() const;  // "buffer 'name'" for messages
  // The name lives in the core as well as on the COM side, so Label can still identify a resource
  // whose Resource object is gone while work in flight holds the core.
  void SetName(const std::string& n);

  // Cached views, created on first request; VK_NULL_HANDLE on failure.
  VkBufferView BufferView(VkFormat format, VkDeviceSize offset, VkDeviceSize range);
  // The view is cached under the full argument triple, so mips 0 to 1 and mips 1 to 2 of one
  // format are separate entries. The caller gets a plain handle and must not destroy it, since
  // later requests return the same one.
  VkImageView ImageView(VkFormat format, uint32_t first_mip, uint32_t mip_count);

  std::shared_ptr<VulkanContext> vk;
  D3D12_RESOURCE_DESC desc{};
  D3D12_HEAP_TYPE heap = D3D12_HEAP_TYPE_DEFAULT;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  void* mapped = nullptr;
  uint64_t gpu_address = 0;

 private:
  // Mutable so that const methods such as Label can lock it.
  mutable std::mutex mutex_;
  std::string name_;
  std::map<std::tuple<VkFormat, VkDeviceSize, VkDeviceSize>, VkBufferView> buffer_views_;
  std::map<std::tuple<VkFormat, uint32_t, uint32_t>, VkImageView> image_views_;
};

// The COM face of a ResourceCore. Releasing this object drops one share of the core; the Vulkan
// objects stay until the last share goes.
class Resource final : public DeviceChild<ID3D12ResourceNotImpl, ID3D12Resource, ID3D12Pageable, ID3D12DeviceChild,
                                          ID3D12Object, IUnknown> {
 public:
  Resource(ID3D12Device* device, std::shared_ptr<ResourceCore> core)
      : DeviceChild("ID3D12Resource", device), core_(std::move(core)) {}

  HRESULT STDMETHODCALLTYPE Map(UINT subresource, const D3D12_RANGE* read_range, void** data) override;
  void STDMETHODCALLTYPE Unmap(UINT subresource, const D3D12_RANGE* written_range) override;
  D3D12_RESOURCE_DESC STDMETHODCALLTYPE GetDesc() override { return core_->desc; }
  D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE GetGPUVirtualAddress() override { return core_->gpu_address; }
  HRESULT STDMETHODCALLTYPE GetHeapProperties(D3D12_HEAP_PROPERTIES* properties, D3D12_HEAP_FLAGS* flags) override;

  // Returns a reference to the member, so code that needs the core beyond this object's life must
  // copy the shared_ptr.
  const std::shared_ptr<ResourceCore>& core() const { return core_; }

 protected:
  void OnNamed(const std::string& name) override;

 private:
  std::shared_ptr<ResourceCore> core_;
  std::mutex map_mutex_;
  // A count rather than a flag because D3D12 lets Map calls nest: after two Maps, one Unmap still
  // leaves the resource mapped.
  uint32_t map_count_ = 0;
};

// --- descriptors ------------------------------------------------------------------------------

enum class ViewKind { kEmpty, kNull, kBufferUav, kTextureUav, kBufferSrv, kTextureSrv };
const char* ViewKindName(ViewKind kind);

// One heap slot's contents, copied by value. The view handles carry no ownership, so the weak
// pointer is the only field that can tell whether the resource still exists. Lock it before using
// the views, and hold the result while they are in use.
struct Descriptor {
  // Slots start as kEmpty, which is distinct from kNull, so a slot nobody has written can be told
  // from one that was given a null view.
  ViewKind kind = ViewKind::kEmpty;
  std::weak_ptr<ResourceCore> resource;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  uint64_t element_count = 0;  // buffer views
  VkBufferView buffer_view = VK_NULL_HANDLE;
  VkImageView image_view = VK_NULL_HANDLE;
};

class DescriptorHeap final : public DeviceChild<ID3D12DescriptorHeapNotImpl, ID3D12DescriptorHeap, ID3D12Pageable,
                                                ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  DescriptorHeap(Device* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc, uint64_t cpu_base, uint64_t gpu_base);
  ~DescriptorHeap() override;

  D3D12_DESCRIPTOR_HEAP_DESC STDMETHODCALLTYPE GetDesc() override { return desc_; }
  // The base does not fit in 32 bits, so this relies on the handle's SIZE_T being 64 bits wide.
  D3D12_CPU_DESCRIPTOR_HANDLE STDMETHODCALLTYPE GetCPUDescriptorHandleForHeapStart() override { return {cpu_base_}; }
  D3D12_GPU_DESCRIPTOR_HANDLE STDMETHODCALLTYPE GetGPUDescriptorHandleForHeapStart() override;

  const D3D12_DESCRIPTOR_HEAP_DESC& desc() const { return desc_; }
  uint64_t cpu_base() const { return cpu_base_; }
  uint64_t gpu_base() const { return gpu_base_; }
  bool shader_visible() const { return (desc_.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) != 0; }
  // Slot of a GPU handle plus offset, or -1 when outside the heap.
  int64_t SlotOfGpu(uint64_t gpu_handle, uint64_t offset) const;
  // Returns a copy, so the caller can go on using the descriptor while another thread rewrites the
  // slot.
  Descriptor ReadSlot(size_t slot) const;
  void WriteSlot(size_t slot, Descriptor descriptor);

 private:
  // A plain pointer that adds no reference of its own.
  Device* owner_;
  D3D12_DESCRIPTOR_HEAP_DESC desc_;
  uint64_t cpu_base_;
  uint64_t gpu_base_;
  mutable std::mutex mutex_;
  std::vector<Descriptor> slots_;
};

// --- root signature and pipeline --------------------------------------------------------------

class RootSignature final : public DeviceChild<ID3D12RootSignatureNotImpl, ID3D12RootSignature, ID3D12DeviceChild,
                                               ID3D12Object, IUnknown> {
 public:
  RootSignature(ID3D12Device* device, std::shared_ptr<VulkanContext> vk, RootLayout layout, std::vector<uint8_t> blob)
      : DeviceChild("ID3D12RootSignature", device), vk_(std::move(vk)), layout_(std::move(layout)), blob_(std::move(blob)) {}
  ~RootSignature() override;
  // Creates the immutable samplers; "" on success.
  std::string CreateSamplers();

  const RootLayout& layout() const { return layout_; }
  const std::vector<uint8_t>& blob() const { return blob_; }
  // The index is not checked, and the vector is empty after construction, so CreateSamplers must
  // have succeeded first.
  VkSampler sampler(size_t index) const { return samplers_[index]; }
  // Equality is by content: two objects made from byte-identical blobs match. The pointer test
  // comes first to skip the byte comparison, and a null argument yields false.
  bool SameAs(const RootSignature* other) const { return other == this || (other && other->blob_ == blob_); }

 private:
  std::shared_ptr<VulkanContext> vk_;
  RootLayout layout_;
  std::vector<uint8_t> blob_;
  std::vector<VkSampler> samplers_;
};

// Where one shader binding's descriptor comes from.
struct BindingPlan {
  ShaderBinding shader;
  // Has no default value, unlike the fields below, so whoever fills in a plan must set it.
  VkDescriptorType type;
  uint32_t parameter = 0;     // root parameter index (constants or table)
  uint32_t table_offset = 0;  // descriptors from the table start
  std::string register_name;  // "u1"
};

class PipelineState final : public DeviceChild<ID3D12PipelineStateNotImpl, ID3D12PipelineState, ID3D12Pageable,
                                               ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  // Only stores its inputs. Both layouts stay VK_NULL_HANDLE and there are no variants until Build
  // runs.
  PipelineState(ID3D12Device* device, std::shared_ptr<VulkanContext> vk, RootSignature* root_signature,
                std::vector<uint32_t> code, ShaderReflection reflection, std::vector<BindingPlan> plan)
      : DeviceChild("ID3D12PipelineState", device),
        vk_(std::move(vk)),
        root_signature_(root_signature),
        code_(std::move(code)),
        reflection_(std::move(reflection)),
        plan_(std::move(plan)) {}
  ~PipelineState() override;

  // Creates the layouts and the pipeline for the shader's own formats; "" on success.
  std::string Build();
  // The pipeline whose storage formats are `formats` (one spv::ImageFormat per storage binding
  // in plan order); VK_NULL_HANDLE with *error set when it cannot be made.
  VkPipeline Variant(const std::vector<uint32_t>& formats, std::string* error);

  RootSignature* root_signature() const { return root_signature_.get(); }
  const std::vector<BindingPlan>& plan() const { return plan_; }
  VkDescriptorSetLayout set_layout() const { return set_layout_; }
  VkPipelineLayout pipeline_layout() const { return pipeline_layout_; }
  std::string Label() const;

 private:
  std::shared_ptr<VulkanContext> vk_;
  Ref<RootSignature> root_signature_;
  // Kept for the object's whole life, so the shader is still at hand when Variant is asked for
  // formats it has not met before.
  std::vector<uint32_t> code_;
  ShaderReflection reflection_;
  std::vector<BindingPlan> plan_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  std::mutex mutex_;
  // The key is the ordered format list, so for two storage bindings the formats {a, b} and {b, a}
  // are different pipelines. Callers must therefore build the list strictly in plan order.
  std::map<std::vector<uint32_t>, VkPipeline> variants_;
};

// --- synchronisation and queries --------------------------------------------------------------

class Fence final : public DeviceChild<ID3D12FenceNotImpl, ID3D12Fence, ID3D12Pageable, ID3D12DeviceChild,
                                       ID3D12Object, IUnknown> {
 public:
  Fence(ID3D12Device* device, uint64_t initial) : DeviceChild("ID3D12Fence", device), value_(initial) {}
  UINT64 STDMETHODCALLTYPE GetCompletedValue() override;
  HRESULT STDMETHODCALLTYPE SetEventOnCompletion(UINT64 value, HANDLE event) override;
  HRESULT STDMETHODCALLTYPE Signal(UINT64 value) override;

 private:
  std::mutex mutex_;
  // Used together with mutex_. Wakeups can be spurious, so a waiter has to test value_ again each
  // time, and a change to value_ needs a notify or waiters sleep on.
  std::condition_variable changed_;
  uint64_t value_;
};

class QueryHeap final : public DeviceChild<ID3D12QueryHeapNotImpl, ID3D12QueryHeap, ID3D12Pageable,
                                           ID3D12DeviceChild, ID3D12Object, IUnknown> {
 public:
  // The parentheses around desc.Count matter: they create that many flags, all false, where braces
  // would ask for a list of elements.
  QueryHeap(ID3D12Device* device, std::shared_ptr<VulkanContext> vk, const D3D12_QUERY_HEAP_DESC& desc, VkQueryPool pool)
      : DeviceChild("ID3D12QueryHeap", device), vk_(std::move(vk)), desc_(desc), pool_(pool), written_(desc.Count) {}
  ~QueryHeap() override;

  const D3D12_QUERY_HEAP_DESC& desc() const { return desc_; }
  VkQueryPool pool() const { return pool_; }
  // The index must be below desc.Count, as it is not checked. The lock is needed even for
  // different indices, because vector<bool> packs its flags into shared words and two unlocked
  // writes could lose one.
  void MarkWritten(uint32_t index) {
    std::lock_guard lock(mutex_);
    written_[index] = true;
  }
  // Once set, a flag stays set for the life of the heap; no method clears it.
  bool Written(uint32_t index) const {
    std::lock_guard lock(mutex_);
    return written_[index];
  }

 private:
  std::shared_ptr<VulkanContext> vk_;
  D3D12_QUERY_HEAP_DESC desc_;
  VkQueryPool pool_;
  mutable std::mutex mutex_;
  std::vector<bool> written_;
};

// --- the device -------------------------------------------------------------------------------

inline constexpr UINT kDescriptorIncrement = 32;

class Device final : public Object<ID3D12DeviceNotImpl, ID3D12Device, ID3D12Object, IUnknown> {
 public:
  // Leaves vk_ empty, so Initialize has to run before the device is used to create anything.
  Device() : Object("ID3D12Device") {}
  ~Device() override;
  std::string Initialize();

  UINT STDMETHODCALLTYPE GetNodeCount() override;
  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                                       void** out) override;
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type,
                                              ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial,
                                              REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid,
                                                 void** out) override;
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) override;
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT node_mask, const void* blob, SIZE_T size, REFIID riid,
                                                void** out) override;
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE handle) override;
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE handle) override;
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS heap_flags,
                                                    const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES state,
                                                    const D3D12_CLEAR_VALUE* clear, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE CreateFence(UINT64 initial, D3D12_FENCE_FLAGS flags, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override;
  HRESULT STDMETHODCALLTYPE CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid, void** out) override;
  LUID STDMETHODCALLTYPE GetAdapterLuid() override;

  const std::shared_ptr<VulkanContext>& vk() const { return vk_; }

  // Descriptor heaps by CPU handle range.
  void RegisterHeap(DescriptorHeap* heap);
  // The map holds plain pointers, so a heap must be removed before it is destroyed or a later
  // handle lookup would return a dangling pointer.
  void UnregisterHeap(DescriptorHeap* heap);
  // The heap and slot of a CPU handle; nullptr with *error set when it is not a valid handle.
  DescriptorHeap* FindCpuSlot(uint64_t cpu_handle, size_t* slot, std::string* error);

 private:
  void WriteView(const char* method, D3D12_CPU_DESCRIPTOR_HANDLE handle, Descriptor descriptor);

  std::shared_ptr<VulkanContext> vk_;
  std::mutex heaps_mutex_;
  // Sorted by base, which suits finding the range that contains a handle. For example, a heap
  // based at 0x100000000 with 4 slots spaced kDescriptorIncrement (32) apart ends at 0x100000080,
  // and 0x100000040 is its slot 2.
  std::map<uint64_t, DescriptorHeap*> heaps_;  // by CPU base
  // The three counters start far apart, at 4 GiB, 127 TiB and 1 TiB, so a CPU handle, a GPU handle
  // and a buffer address do not look alike. None starts at zero, which keeps a zeroed handle below
  // every range. Keep the gaps if you change a start value.
  uint64_t next_cpu_base_ = 0x100000000ull;
  uint64_t next_gpu_base_ = 0x7F0000000000ull;
  uint64_t next_gpu_address_ = 0x10000000000ull;
};

// Registers the error and returns `hr` (for one-line failure returns).
HRESULT Invalid(HRESULT hr, const std::string& message);

}  // namespace qvx::taau::standin::details
