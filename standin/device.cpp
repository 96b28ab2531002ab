// The device: resources, descriptor heaps and views, root signatures, pipeline states, fences,
// query heaps, and D3D12CreateDevice.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <thread>

#include <spirv/unified1/spirv.hpp>

#include "standin/commands.h"
#include "standin/objects.h"

namespace qvx::taau::standin::details {

// Records the message as a validation error and passes hr back, so that a failed check can be a
// single return statement.
HRESULT Invalid(HRESULT hr, const std::string& message) {
  ReportError(message);
  return hr;
}

namespace {

// Counts the device call and fires an armed fault; clears the out-pointer on failure.
#define TAAU_DEVICE_CALL(name, out)                              \
  do {                                                           \
    if (out) *(out) = nullptr;                                   \
    HRESULT injected_;                                           \
    if (FaultFires("ID3D12Device::" name, &injected_)) return injected_; \
  } while (0)

// Swaps the creator's reference for the caller's: QueryInterface adds one on success and Release
// drops the one from construction, leaving the caller as sole owner. If the interface is not
// implemented, that Release destroys the object. With a null out there is nobody to own the
// object, so it is dropped and S_FALSE tells the caller that the arguments were acceptable.
template <typename T>
HRESULT HandOut(T* object, REFIID riid, void** out) {
  if (out == nullptr) {
    object->Release();
    return S_FALSE;
  }
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  if (FAILED(hr)) ReportError("the object was created but does not implement the interface asked for");
  return hr;
}

// Brings its own leading space, so an unnamed object adds nothing to a message and leaves no empty
// quotes or double blank.
std::string Quote(const std::string& name) { return name.empty() ? std::string() : " '" + name + "'"; }

// Counts the halvings of the longer side down to 1, plus the top level. For 1920x1080 the sizes
// run 1920, 960, 480, 240, 120, 60, 30, 15, 7, 3, 1, which gives 11 levels.
uint32_t FullMipChain(uint64_t width, uint32_t height) {
  uint32_t levels = 1;
  uint64_t size = std::max<uint64_t>(width, height);
  while (size > 1) {
    size >>= 1;
    ++levels;
  }
  return levels;
}

// The cast is unchecked: the pointer must be a resource made by this layer's own device.
Resource* AsResource(ID3D12Resource* resource) { return static_cast<Resource*>(resource); }

}  // namespace

// --- ResourceCore and Resource -----------------------------------------------------------------

ResourceCore::~ResourceCore() {
  // Views are destroyed before the buffer or image they refer to, and the memory goes last. The
  // handles are tested because CreateCommittedResource can give up halfway and drop a core that
  // has, say, a buffer but no memory yet.
  VkDevice d = vk->device;
  for (auto& [key, view] : buffer_views_) vkDestroyBufferView(d, view, nullptr);
  for (auto& [key, view] : image_views_) vkDestroyImageView(d, view, nullptr);
  if (buffer) vkDestroyBuffer(d, buffer, nullptr);
  if (image) vkDestroyImage(d, image, nullptr);
  if (mapped) vkUnmapMemory(d, memory);
  if (memory) vkFreeMemory(d, memory, nullptr);
}

// The name is read under the same mutex that SetName takes, so a message built on one thread
// cannot see a half-changed name from another.
std::string ResourceCore::Label() const {
  std::lock_guard lock(mutex_);
  return std::string(is_buffer() ? "buffer" : "texture") + Quote(name_);
}

void ResourceCore::SetName(const std::string& n) {
  std::lock_guard lock(mutex_);
  name_ = n;
}

// Returns the cached view for this format, offset and range, or creates it. The core owns the
// views until it is destroyed, so descriptors hold the plain handle and must not destroy it. A
// failed creation returns a null handle and is not cached, so the next request tries again.
VkBufferView ResourceCore::BufferView(VkFormat view_format, VkDeviceSize offset, VkDeviceSize range) {
  std::lock_guard lock(mutex_);
  auto key = std::tuple(view_format, offset, range);
  auto it = buffer_views_.find(key);
  if (it != buffer_views_.end()) return it->second;
  VkBufferViewCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
  info.buffer = buffer;
  info.format = view_format;
  info.offset = offset;
  info.range = range;
  VkBufferView view = VK_NULL_HANDLE;
  if (vkCreateBufferView(vk->device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  buffer_views_.emplace(key, view);
  return view;
}

// Works like BufferView, keyed by format and mip range. A UAV asks for one mip and an SRV for a
// run of them, so one image can have several views at a time. Array layer 0 is the sole layer, as
// textures are created without arrays.
VkImageView ResourceCore::ImageView(VkFormat view_format, uint32_t first_mip, uint32_t mip_count) {
  std::lock_guard lock(mutex_);
  auto key = std::tuple(view_format, first_mip, mip_count);
  auto it = image_views_.find(key);
  if (it != image_views_.end()) return it->second;
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = view_format;
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, first_mip, mip_count, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(vk->device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  image_views_.emplace(key, view);
  return view;
}

void Resource::OnNamed(const std::string& name) {
  DeviceChild::OnNamed(name);
  // The core needs its own copy of the name because Label, which builds the error texts, reads it
  // there.
  core_->SetName(name);
}

// Hands out the pointer that CreateCommittedResource mapped once for upload and readback heaps; no
// Vulkan call is made here. The range can be ignored because that memory is requested as host
// coherent, so neither side has to flush or invalidate it.
HRESULT Resource::Map(UINT subresource, const D3D12_RANGE*, void** data) {
  if (data) *data = nullptr;
  HRESULT injected;
  if (FaultFires("ID3D12Resource::Map", &injected)) return injected;
  if (core_->heap == D3D12_HEAP_TYPE_DEFAULT || core_->mapped == nullptr) {
    return Invalid(E_INVALIDARG, "Map: " + core_->Label() + " is on the default heap; only upload and readback "
                                 "resources can be mapped");
  }
  if (subresource != 0) {
    return Invalid(E_INVALIDARG, "Map: subresource " + std::to_string(subresource) + " of " + core_->Label() +
                                 " does not exist (buffers have subresource 0 only)");
  }
  std::lock_guard lock(map_mutex_);
  // Calls nest: two calls to Map need two to Unmap. The count does not affect the pointer, which
  // stays mapped until the core is destroyed; it lets Unmap report a call that has no matching
  // Map.
  ++map_count_;
  if (data) *data = core_->mapped;
  return S_OK;
}

void Resource::Unmap(UINT subresource, const D3D12_RANGE*) {
  std::lock_guard lock(map_mutex_);
  if (subresource != 0 || map_count_ == 0) {
    ReportError("Unmap: " + core_->Label() + " subresource " + std::to_string(subresource) + " is not mapped");
    return;
  }
  --map_count_;
}

HRESULT Resource::GetHeapProperties(D3D12_HEAP_PROPERTIES* properties, D3D12_HEAP_FLAGS* flags) {
  if (properties) {
    *properties = D3D12_HEAP_PROPERTIES{};
    properties->Type = core_->heap;
    // Mask 1 names the first node, in line with the node count of 1 that GetNodeCount reports.
    properties->CreationNodeMask = 1;
    properties->VisibleNodeMask = 1;
  }
  if (flags) *flags = D3D12_HEAP_FLAG_NONE;
  return S_OK;
}

// --- descriptor heaps ---------------------------------------------------------------------------

const char* ViewKindName(ViewKind kind) {
  switch (kind) {
    case ViewKind::kEmpty: return "no view";
    case ViewKind::kNull: return "a null view";
    case ViewKind::kBufferUav: return "a typed buffer UAV";
    case ViewKind::kTextureUav: return "a texture UAV";
    case ViewKind::kBufferSrv: return "a typed buffer SRV";
    case ViewKind::kTextureSrv: return "a texture SRV";
  }
  return "?";
}

// The two bases are numbers drawn from the device's counters, not addresses of memory; the
// descriptors themselves live in slots_. Registering lets FindCpuSlot turn a bare handle back into
// this heap. The device keeps a plain pointer and no reference, so the destructor has to
// unregister or later lookups would reach a dead heap.
DescriptorHeap::DescriptorHeap(Device* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc, uint64_t cpu_base,
                               uint64_t gpu_base)
    : DeviceChild("ID3D12DescriptorHeap", device),
      owner_(device),
      desc_(desc),
      cpu_base_(cpu_base),
      gpu_base_(gpu_base),
      slots_(desc.NumDescriptors) {
  owner_->RegisterHeap(this);
}

DescriptorHeap::~DescriptorHeap() { owner_->UnregisterHeap(this); }

D3D12_GPU_DESCRIPTOR_HANDLE DescriptorHeap::GetGPUDescriptorHandleForHeapStart() {
  if (!shader_visible()) {
    ReportError("GetGPUDescriptorHandleForHeapStart: descriptor heap" + Quote(Name()) + " is not shader visible");
    return {0};
  }
  return {gpu_base_};
}

// Turns a GPU handle plus an offset counted in descriptors into a slot index, or -1 if the handle
// is below the base, off a descriptor boundary or past the end. In a heap of 5 slots, a handle two
// increments above the base with offset 2 gives slot 4; with offset 3 it gives -1.
int64_t DescriptorHeap::SlotOfGpu(uint64_t gpu_handle, uint64_t offset) const {
  if (gpu_handle < gpu_base_ || (gpu_handle - gpu_base_) % kDescriptorIncrement != 0) return -1;
  uint64_t slot = (gpu_handle - gpu_base_) / kDescriptorIncrement + offset;
  return slot < slots_.size() ? static_cast<int64_t>(slot) : -1;
}

// Returns a copy made under the lock, so the caller can go on using it while WriteSlot replaces
// the slot. The index is not checked here and must be below the slot count, as the results of
// SlotOfGpu and FindCpuSlot are.
Descriptor DescriptorHeap::ReadSlot(size_t slot) const {
  std::lock_guard lock(mutex_);
  return slots_[slot];
}

void DescriptorHeap::WriteSlot(size_t slot, Descriptor descriptor) {
  std::lock_guard lock(mutex_);
  slots_[slot] = std::move(descriptor);
}

// --- root signature -----------------------------------------------------------------------------

RootSignature::~RootSignature() {
  // Pipelines build these samplers into their set layouts as immutable samplers, and Vulkan
  // requires such samplers to outlive the use of those layouts.
  for (VkSampler s : samplers_) vkDestroySampler(vk_->device, s, nullptr);
}

namespace {

VkSamplerAddressMode AddressMode(D3D12_TEXTURE_ADDRESS_MODE mode) {
  switch (mode) {
    case D3D12_TEXTURE_ADDRESS_MODE_WRAP: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case D3D12_TEXTURE_ADDRESS_MODE_MIRROR: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case D3D12_TEXTURE_ADDRESS_MODE_CLAMP: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case D3D12_TEXTURE_ADDRESS_MODE_BORDER: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    // The MAX_ENUM value marks a mode with no counterpart here; CreateSamplers turns it into an
    // error before Vulkan sees it.
    default: return VK_SAMPLER_ADDRESS_MODE_MAX_ENUM;
  }
}

}  // namespace

// Creates one Vulkan sampler for each static sampler, in layout order, so an index into the
// layout's list is also an index into samplers_. Returns an empty text on success. After an error
// the samplers made so far stay in samplers_, and the destructor frees them when the caller
// releases the root signature.
std::string RootSignature::CreateSamplers() {
  for (size_t i = 0; i < layout_.samplers.size(); ++i) {
    const D3D12_STATIC_SAMPLER_DESC& s = layout_.samplers[i];
    const uint32_t filter = s.Filter;
    // A D3D12 filter packs its choices into bits: 0 for linear mip, 2 for linear magnification, 4
    // for linear minification, 6 for anisotropic, and 7 to 8 for the reduction. So 0x14 means
    // linear minification and magnification with nearest mip, and 0x95 means all linear with
    // reduction 1, a comparison sampler.
    const uint32_t reduction = (filter >> 7) & 3u;
    const bool anisotropic = (filter & 0x40u) != 0;
    if (reduction >= 2) return "static sampler s" + std::to_string(s.ShaderRegister) + ": minimum/maximum filters are not supported";
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.minFilter = (anisotropic || (filter & 0x10u)) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.magFilter = (anisotropic || (filter & 0x04u)) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = (anisotropic || (filter & 0x01u)) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = AddressMode(s.AddressU);
    info.addressModeV = AddressMode(s.AddressV);
    info.addressModeW = AddressMode(s.AddressW);
    if (info.addressModeU == VK_SAMPLER_ADDRESS_MODE_MAX_ENUM || info.addressModeV == VK_SAMPLER_ADDRESS_MODE_MAX_ENUM ||
        info.addressModeW == VK_SAMPLER_ADDRESS_MODE_MAX_ENUM) {
      return "static sampler s" + std::to_string(s.ShaderRegister) + ": MIRROR_ONCE addressing is not supported";
    }
    info.mipLodBias = s.MipLODBias;
    // An anisotropic filter already got linear filtering in the three settings above, so a device
    // without anisotropy falls back to plain trilinear sampling instead of failing.
    info.anisotropyEnable = anisotropic && vk_->anisotropy ? VK_TRUE : VK_FALSE;
    // Vulkan wants at least 1 when anisotropy is enabled, so a MaxAnisotropy of 0 becomes 1, and
    // 32 becomes 16.
    info.maxAnisotropy = std::clamp(static_cast<float>(s.MaxAnisotropy), 1.0f, 16.0f);
    // The comparison function is read just for comparison filters. Other samplers may leave it at
    // 0, and 0 minus one would be no valid compare operation. LESS, for example, is 2 in D3D12 and
    // 1 in Vulkan.
    info.compareEnable = reduction == 1 ? VK_TRUE : VK_FALSE;
    // D3D12_COMPARISON_FUNC is VkCompareOp plus one.
    info.compareOp = reduction == 1 ? static_cast<VkCompareOp>(s.ComparisonFunc - 1) : VK_COMPARE_OP_NEVER;
    info.minLod = s.MinLOD;
    // A MaxLOD of FLT_MAX, the usual way to ask for no limit, is lowered to 1000, which is
    // Vulkan's own value for no clamp.
    info.maxLod = std::min(s.MaxLOD, VK_LOD_CLAMP_NONE);
    info.borderColor = s.BorderColor == D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK
                       : s.BorderColor == D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK    ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                                                                                    : VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    VkSampler sampler;
    VkResult r = vkCreateSampler(vk_->device, &info, nullptr, &sampler);
    if (r != VK_SUCCESS) return "vkCreateSampler failed (" + std::to_string(r) + ")";
    samplers_.push_back(sampler);
  }
  return {};
}

// --- pipeline state -----------------------------------------------------------------------------

PipelineState::~PipelineState() {
  // Takes things down in the reverse order of Build. The layouts are tested because Build can stop
  // after the first of them, or before it.
  for (auto& [key, pipeline] : variants_) vkDestroyPipeline(vk_->device, pipeline, nullptr);
  if (pipeline_layout_) vkDestroyPipelineLayout(vk_->device, pipeline_layout_, nullptr);
  if (set_layout_) vkDestroyDescriptorSetLayout(vk_->device, set_layout_, nullptr);
}

std::string PipelineState::Label() const { return "pipeline state" + Quote(Name()); }

// Turns the plan into a descriptor set layout, a pipeline layout and a first pipeline, and returns
// an empty text if these succeed. Building that pipeline now makes a shader the driver rejects
// fail at creation and not at the first dispatch. What was made before a failure is left to the
// destructor.
std::string PipelineState::Build() {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  // Sized in full before the loop because the bindings keep pointers to its elements until the set
  // layout is created. Growing it on the way would move the elements and leave those pointers
  // dangling.
  std::vector<VkSampler> immutable(plan_.size(), VK_NULL_HANDLE);
  for (size_t i = 0; i < plan_.size(); ++i) {
    const BindingPlan& p = plan_[i];
    VkDescriptorSetLayoutBinding b{};
    b.binding = p.shader.binding;
    b.descriptorType = p.type;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    if (p.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
      // For a sampler, parameter holds the index of the static sampler, not that of a root
      // parameter.
      immutable[i] = root_signature_->sampler(p.parameter);
      b.pImmutableSamplers = &immutable[i];
    }
    bindings.push_back(b);
  }
  VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_info.bindingCount = static_cast<uint32_t>(bindings.size());
  set_info.pBindings = bindings.data();
  VkResult r = vkCreateDescriptorSetLayout(vk_->device, &set_info, nullptr, &set_layout_);
  if (r != VK_SUCCESS) return "vkCreateDescriptorSetLayout failed (" + std::to_string(r) + ")";
  VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout_;
  r = vkCreatePipelineLayout(vk_->device, &layout_info, nullptr, &pipeline_layout_);
  if (r != VK_SUCCESS) return "vkCreatePipelineLayout failed (" + std::to_string(r) + ")";
  // Lists the formats the shader itself declares, using the same filter and order as Variant. With
  // this list Variant finds nothing to replace, so the first pipeline keeps the declared formats.
  std::vector<uint32_t> own_formats;
  for (const BindingPlan& p : plan_) {
    if (p.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || p.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
      own_formats.push_back(p.shader.format);
    }
  }
  std::string error;
  Variant(own_formats, &error);
  return error;
}

// Returns the pipeline for one choice of storage formats, building it on first use. Entry k of
// formats belongs to the k-th storage image or storage texel buffer in plan order, and the list
// must have an entry for each of them, as its length is not checked. The lock is held during the
// build, so two threads asking for the same list do not both create it.
VkPipeline PipelineState::Variant(const std::vector<uint32_t>& formats, std::string* error) {
  std::lock_guard lock(mutex_);
  auto it = variants_.find(formats);
  if (it != variants_.end()) return it->second;
  std::vector<std::pair<uint32_t, uint32_t>> rewrites;
  size_t k = 0;
  for (const BindingPlan& p : plan_) {
    if (p.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || p.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
      // With a plan of sampled image, storage image and storage buffer, formats[0] is for the
      // image and formats[1] for the buffer. If just the second differs from the shader's
      // declaration, a single rewrite is queued.
      if (formats[k] != p.shader.format) rewrites.emplace_back(p.shader.variable, formats[k]);
      ++k;
    }
  }
  // Always rewritten: besides the formats, stores to 16-bit float views get their rounding.
  std::vector<uint32_t> code = RewriteImageFormats(code_, rewrites);
  VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan takes the size in bytes, although pCode points at 32-bit words.
  module_info.codeSize = code.size() * sizeof(uint32_t);
  module_info.pCode = code.data();
  VkShaderModule module;
  VkResult r = vkCreateShaderModule(vk_->device, &module_info, nullptr, &module);
  if (r != VK_SUCCESS) {
    *error = Label() + ": vkCreateShaderModule failed (" + std::to_string(r) + ")";
    return VK_NULL_HANDLE;
  }
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = reflection_.entry_point.c_str();
  info.layout = pipeline_layout_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  r = vkCreateComputePipelines(vk_->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  // A module is needed only while the pipeline is being created, so it can go here whether or not
  // that worked. Doing it before the check keeps the error path from leaking it.
  vkDestroyShaderModule(vk_->device, module, nullptr);
  if (r != VK_SUCCESS) {
    *error = Label() + ": vkCreateComputePipelines failed (" + std::to_string(r) + ")";
    return VK_NULL_HANDLE;
  }
  // Reached on success alone, so a list that failed is tried afresh the next time it is asked for.
  variants_.emplace(formats, pipeline);
  return pipeline;
}

// --- fence and query heap -----------------------------------------------------------------------

UINT64 Fence::GetCompletedValue() {
  std::lock_guard lock(mutex_);
  return value_;
}

HRESULT Fence::SetEventOnCompletion(UINT64 value, HANDLE event) {
  HRESULT injected;
  if (FaultFires("ID3D12Fence::SetEventOnCompletion", &injected)) return injected;
  // This is a unique_lock because wait_for gives the mutex up while it waits; otherwise Signal
  // could not store the value being waited for. The condition is tested again at each wake-up: a
  // fence at 4 that is asked for 5 sleeps through Signal(4) and returns on Signal(5) or higher.
  // After 30 seconds without that the call fails.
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

// Stores the value as given, without comparing it to the old one, so a lower value moves the fence
// back. The lock is dropped before waking the waiters so that they can take it at once, and all
// are woken because they may wait for different values.
HRESULT Fence::Signal(UINT64 value) {
  {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  changed_.notify_all();
  return S_OK;
}

// CreateQueryHeap made this pool and gave it to the heap, which is its owner from then on.
QueryHeap::~QueryHeap() { vkDestroyQueryPool(vk_->device, pool_, nullptr); }

// --- device -------------------------------------------------------------------------------------

Device::~Device() = default;

// Has to succeed before the device creates anything, since its objects share this Vulkan context.
// A non-empty text says what went wrong, and D3D12CreateDevice then drops the device.
std::string Device::Initialize() {
  vk_ = std::make_shared<VulkanContext>();
  return vk_->Initialize();
}

// The call goes through FaultFires just to be counted. A node count cannot carry an HRESULT, so a
// fault armed here is used up without effect; GetAdapterLuid and GetDescriptorHandleIncrementSize
// work the same way.
UINT Device::GetNodeCount() {
  HRESULT injected;
  FaultFires("ID3D12Device::GetNodeCount", &injected);
  return 1;
}

HRESULT Device::GetDeviceRemovedReason() {
  HRESULT injected;
  if (FaultFires("ID3D12Device::GetDeviceRemovedReason", &injected)) return injected;
  return S_OK;
}

LUID Device::GetAdapterLuid() {
  HRESULT injected;
  FaultFires("ID3D12Device::GetAdapterLuid", &injected);
  return LUID{0x51A4D, 0};
}

// The map is ordered by CPU base, which is what lets FindCpuSlot search by handle value.
void Device::RegisterHeap(DescriptorHeap* heap) {
  std::lock_guard lock(heaps_mutex_);
  heaps_[heap->cpu_base()] = heap;
}

void Device::UnregisterHeap(DescriptorHeap* heap) {
  std::lock_guard lock(heaps_mutex_);
  heaps_.erase(heap->cpu_base());
}

// Finds the heap and slot behind a CPU handle. On failure it returns null, fills in error and
// leaves slot alone. The lock covers the lookup but takes no reference to the heap, so the caller
// must keep the heap alive while using the result.
DescriptorHeap* Device::FindCpuSlot(uint64_t cpu_handle, size_t* slot, std::string* error) {
  std::lock_guard lock(heaps_mutex_);
  // This finds the first heap whose base lies above the handle, so the one before it is the sole
  // candidate. If the handle is three increments into the first of two heaps, the search lands on
  // the second, steps back, and the offset gives slot 3. Landing on begin() means the handle lies
  // below the lowest base.
  auto it = heaps_.upper_bound(cpu_handle);
  if (it != heaps_.begin()) {
    --it;
    DescriptorHeap* heap = it->second;
    const uint64_t offset = cpu_handle - heap->cpu_base();
    if (offset % kDescriptorIncrement == 0 && offset / kDescriptorIncrement < heap->desc().NumDescriptors) {
      *slot = offset / kDescriptorIncrement;
      return heap;
    }
    // The same range test without the boundary test tells a handle that is inside this heap but
    // misaligned from one that is in no heap at all.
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
    // The queue is reference counted, so a failed one is dropped with Release; it holds just the
    // reference from its construction.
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
  auto* alloc = static_cast<CommandAllocator*>(allocator);
  // Recording later goes through this allocator, so both must be of the same kind. The cast above
  // is unchecked and expects an allocator made by this layer.
  if (alloc->type() != type) {
    return Invalid(E_INVALIDARG, "CreateCommandList: the allocator's type " + std::to_string(alloc->type()) +
                                 " differs from the list type " + std::to_string(type));
  }
  // An allocator serves one recording list at a time, so the current list has to stop recording
  // before the allocator can be given to another.
  if (alloc->open_list() != nullptr) {
    return Invalid(E_INVALIDARG, "CreateCommandList: the allocator is in use by a command list that is recording");
  }
  auto* list = new CommandList(this, type);
  // As in D3D12, a new list is handed over already recording, so it is opened before the caller
  // gets it.
  list->Open(alloc, static_cast<PipelineState*>(initial));
  return HandOut(list, riid, out);
}

// Reserves a CPU and a GPU handle range for the heap, even if it is not shader visible, and then
// creates it. The ranges are plain numbers from two counters that move forward and are not given
// back, so a handle kept from a destroyed heap cannot match a newer one.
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
    // One spare descriptor keeps the handle just past the end of a heap from being the start of
    // the next, which FindCpuSlot would otherwise accept as a valid slot there. The span is then
    // rounded up to 64 KiB: 0x10020 bytes take up 0x20000.
    const uint64_t span = (uint64_t{desc->NumDescriptors} + 1) * kDescriptorIncrement;
    cpu = next_cpu_base_;
    gpu = next_gpu_base_;
    next_cpu_base_ += (span + 0xFFFF) & ~0xFFFFull;
    next_gpu_base_ += (span + 0xFFFF) & ~0xFFFFull;
  }
  return HandOut(new DescriptorHeap(this, *desc, cpu, gpu), riid, out);
}

// The heap type makes no difference: the step is the one that SlotOfGpu and FindCpuSlot divide by,
// so handles computed with it land on slot boundaries.
UINT Device::GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE) {
  HRESULT injected;
  FaultFires("ID3D12Device::GetDescriptorHandleIncrementSize", &injected);
  return kDescriptorIncrement;
}

HRESULT Device::CreateRootSignature(UINT, const void* blob, SIZE_T size, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateRootSignature", out);
  RootLayout layout;
  std::string error = ParseRootLayout(blob, size, &layout);
  if (!error.empty()) return Invalid(E_INVALIDARG, "CreateRootSignature: " + error);
  auto bytes = static_cast<const uint8_t*>(blob);
  // The layout has been parsed by now, and the signature also keeps its own copy of the blob's
  // bytes, so the caller may free the blob afterwards.
  auto* rs = new RootSignature(this, vk_, std::move(layout), std::vector<uint8_t>(bytes, bytes + size));
  // Samplers are created after the object exists, so that if one fails, Release and the destructor
  // clean up those already made.
  error = rs->CreateSamplers();
  if (!error.empty()) {
    rs->Release();
    return Invalid(E_INVALIDARG, "CreateRootSignature: " + error);
  }
  return HandOut(rs, riid, out);
}

namespace {

// Maps a shader binding to its register class: texel buffers and images that are read share the t
// registers, and those that are written share the u registers. The value -1 stands for a kind
// without a class, which PlanBindings tests for and refuses.
D3D12_DESCRIPTOR_RANGE_TYPE ClassOf(BindingKind kind) {
  switch (kind) {
    case BindingKind::kUniformBuffer: return D3D12_DESCRIPTOR_RANGE_TYPE_CBV;
    case BindingKind::kUniformTexelBuffer:
    case BindingKind::kSampledImage: return D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    case BindingKind::kStorageTexelBuffer:
    case BindingKind::kStorageImage: return D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
    case BindingKind::kSampler: return D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
    default: return static_cast<D3D12_DESCRIPTOR_RANGE_TYPE>(-1);
  }
}

// Lists the same six kinds as ClassOf. PlanBindings calls ClassOf first and stops at an unknown
// kind, so the default is not reached from there; a new kind has to be added to both.
VkDescriptorType VkTypeOf(BindingKind kind) {
  switch (kind) {
    case BindingKind::kUniformBuffer: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingKind::kUniformTexelBuffer: return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    case BindingKind::kStorageTexelBuffer: return VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    case BindingKind::kSampledImage: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case BindingKind::kStorageImage: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case BindingKind::kSampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    default: return VK_DESCRIPTOR_TYPE_MAX_ENUM;
  }
}

// One root-signature entry covering a register number.
struct Cover {
  D3D12_DESCRIPTOR_RANGE_TYPE type;
  uint32_t parameter;  // root parameter index, or static sampler index for samplers
  // Position in descriptors from the start of the table, and 0 for entries that are not in a
  // table.
  uint32_t offset;
  D3D12_ROOT_PARAMETER_TYPE parameter_type;
  // Used in messages, but PlanBindings also tests it for the prefix 'static sampler', so changing
  // that wording changes which samplers are accepted.
  std::string where;
};

// Collects each entry that covers the register number, whatever its kind, because t0, u0, b0 and
// s0 share the number 0. Leaving the choice to PlanBindings lets it tell a register that is
// missing from one declared as the wrong kind.
std::vector<Cover> CoversOf(const RootLayout& layout, uint32_t reg, uint32_t space) {
  std::vector<Cover> covers;
  for (uint32_t i = 0; i < layout.parameters.size(); ++i) {
    const RootParameter& p = layout.parameters[i];
    if (p.visibility != D3D12_SHADER_VISIBILITY_ALL) continue;  // compute sees only ALL
    const std::string where = "root parameter " + std::to_string(i);
    switch (p.type) {
      case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE:
        for (const RootRange& r : p.ranges) {
          // The end is computed in 64 bits, since a base near the top of the 32-bit range plus a
          // count would wrap round to a small number. A range with base 2 and count 3 ends at 5
          // and covers registers 2 to 4; if it starts at table offset 1, register 4 gets offset 1
          // + 2 = 3.
          const uint64_t end = r.count == kUnboundedRange ? (1ull << 32) : uint64_t{r.base_register} + r.count;
          if (r.space == space && reg >= r.base_register && reg < end) {
            covers.push_back(Cover{r.type, i, r.offset + (reg - r.base_register), p.type, where + " (table)"});
          }
        }
        break;
      case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
        if (p.space == space && p.shader_register == reg) {
          covers.push_back(Cover{D3D12_DESCRIPTOR_RANGE_TYPE_CBV, i, 0, p.type, where + " (root constants)"});
        }
        break;
      // What remains are root CBVs, SRVs and UAVs. They sit directly in the root signature, so
      // their offset is 0.
      default: {
        const auto type = p.type == D3D12_ROOT_PARAMETER_TYPE_CBV   ? D3D12_DESCRIPTOR_RANGE_TYPE_CBV
                          : p.type == D3D12_ROOT_PARAMETER_TYPE_SRV ? D3D12_DESCRIPTOR_RANGE_TYPE_SRV
                                                                    : D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
        if (p.space == space && p.shader_register == reg) covers.push_back(Cover{type, i, 0, p.type, where + " (root descriptor)"});
      }
    }
  }
  for (uint32_t i = 0; i < layout.samplers.size(); ++i) {
    const auto& s = layout.samplers[i];
    if (s.RegisterSpace == space && s.ShaderRegister == reg && s.ShaderVisibility == D3D12_SHADER_VISIBILITY_ALL) {
      // Static samplers carry the table type so that they pass the check in PlanBindings that
      // turns away root descriptors. The text in where then tells them from real sampler tables.
      covers.push_back(Cover{D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, i, 0, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE,
                             "static sampler " + std::to_string(i)});
    }
  }
  return covers;
}

const char* ClassName(D3D12_DESCRIPTOR_RANGE_TYPE type) {
  switch (type) {
    case D3D12_DESCRIPTOR_RANGE_TYPE_SRV: return "SRV";
    case D3D12_DESCRIPTOR_RANGE_TYPE_UAV: return "UAV";
    case D3D12_DESCRIPTOR_RANGE_TYPE_CBV: return "CBV";
    case D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER: return "sampler";
  }
  return "?";
}

// Matches every shader binding with its root-signature entry; "" when all are covered correctly.
std::string PlanBindings(const ShaderReflection& reflection, const RootLayout& layout, std::vector<BindingPlan>* plan) {
  // Entries are added to the plan in the order of the shader's bindings, and Build and Variant
  // match formats by that order. The first problem ends the loop with the plan partly filled, so
  // it must be used only after an empty result.
  for (const ShaderBinding& b : reflection.bindings) {
    const std::string shader_name = b.name.empty() ? std::string() : " ('" + b.name + "')";
    const auto klass = ClassOf(b.kind);
    if (static_cast<int>(klass) < 0) {
      return std::string("the shader's binding ") + std::to_string(b.binding) + shader_name + " is a " +
             BindingKindName(b.kind) + ", which the stand-in does not support";
    }
    if (b.array_size != 1) {
      return "the shader's binding " + std::to_string(b.binding) + shader_name + " is an array, which the stand-in does not support";
    }
    BindingPlan p;
    p.shader = b;
    p.type = VkTypeOf(b.kind);
    p.register_name = RegisterName(klass, b.binding, b.set);
    const std::string what = std::string("shader register ") + p.register_name + shader_name + ", a " + BindingKindName(b.kind);
    std::vector<Cover> covers = CoversOf(layout, b.binding, b.set);
    const Cover* match = nullptr;
    // If several entries of the right kind cover the register, the last one is taken.
    for (const Cover& c : covers) {
      if (c.type == klass) match = &c;
    }
    if (match == nullptr) {
      // Nothing at this number means the register was left out. Otherwise the first entry found is
      // named, so a shader's t0 against a table that declares u0 is reported as the wrong kind and
      // not as missing.
      if (covers.empty()) return what + ", is not covered by the root signature";
      return what + ", is covered with the wrong kind: " + covers.front().where + " declares it as " +
             ClassName(covers.front().type) + " " + RegisterName(covers.front().type, b.binding, b.set);
    }
    // The space has already counted in the lookup, but Build creates one descriptor set, number 0,
    // so a binding in another set would have no layout.
    if (b.set != 0) return what + ": register spaces other than 0 are not supported by the stand-in";
    if (match->parameter_type == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
      // D3D12 sees a constant buffer as whole 16-byte registers, and so do the compilers that
      // declare it (vkd3d warns when its push constants are smaller).
      const uint32_t values = layout.parameters[match->parameter].value_count;
      // Rounds the block up to whole registers. A block of 20 bytes gives (20 + 15) / 16 = 2
      // registers, or 32 bytes, so 8 root constants are needed; 5 would hold the data but are
      // refused.
      const uint32_t registers = (b.block_size + 15) / 16;
      if (values * 4 < registers * 16) {
        return what + ", needs " + std::to_string(registers * 16) + " bytes (" + std::to_string(registers) +
               (registers == 1 ? " 16-byte register" : " 16-byte registers") + ") but " + match->where + " holds " +
               std::to_string(values) + " 32-bit values (" + std::to_string(values * 4) + " bytes)";
      }
    } else if (klass == D3D12_DESCRIPTOR_RANGE_TYPE_CBV) {
      return what + ": constant buffers in tables or root CBVs are not supported by the stand-in; use root constants";
    } else if (match->parameter_type != D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      return what + ": root SRV/UAV descriptors are not supported by the stand-in; use a descriptor table";
    } else if (klass == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER && match->where.rfind("static sampler", 0) != 0) {
      return what + ": sampler tables are not supported by the stand-in; use a static sampler";
    }
    // These two say where the resource comes from: the root parameter and the position in its
    // table, or, for a sampler, the index of the static sampler, which Build uses to fetch it.
    p.parameter = match->parameter;
    p.table_offset = match->offset;
    plan->push_back(std::move(p));
  }
  return {};
}

}  // namespace

// Runs in stages: copy the words, reflect the shader, match its bindings against the root
// signature, then build the Vulkan objects. The first three create nothing in Vulkan, so their
// errors return directly; after a failed Build the object has to be released.
HRESULT Device::CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateComputePipelineState", out);
  if (desc == nullptr) return Invalid(E_INVALIDARG, "CreateComputePipelineState: pDesc is null");
  if (desc->pRootSignature == nullptr) {
    return Invalid(E_INVALIDARG, "CreateComputePipelineState: pRootSignature is null (root signatures embedded in "
                                 "shaders are not supported)");
  }
  const auto& cs = desc->CS;
  // SPIR-V is a stream of 32-bit words, so a length that is not a multiple of 4 would lose its
  // tail in the division below.
  if (cs.pShaderBytecode == nullptr || cs.BytecodeLength == 0 || cs.BytecodeLength % 4 != 0) {
    return Invalid(E_INVALIDARG, "CreateComputePipelineState: CS bytecode is missing or not whole 32-bit words");
  }
  // Copied byte by byte into a word vector, as the caller's pointer need not be aligned for 32-bit
  // reads and the pipeline state needs the code later to build variants.
  std::vector<uint32_t> code(cs.BytecodeLength / 4);
  std::memcpy(code.data(), cs.pShaderBytecode, cs.BytecodeLength);
  ShaderReflection reflection;
  std::string error = ReflectShader(code, &reflection);
  if (!error.empty()) return Invalid(E_INVALIDARG, "CreateComputePipelineState: " + error);
  auto* rs = static_cast<RootSignature*>(desc->pRootSignature);
  std::vector<BindingPlan> plan;
  error = PlanBindings(reflection, rs->layout(), &plan);
  if (!error.empty()) {
    return Invalid(E_INVALIDARG, "CreateComputePipelineState (root signature" + Quote(rs->Name()) + "): " + error);
  }
  // The code, reflection and plan are moved into the object, so the local variables must not be
  // read after this line.
  auto* pso = new PipelineState(this, vk_, rs, std::move(code), std::move(reflection), std::move(plan));
  error = pso->Build();
  if (!error.empty()) {
    pso->Release();
    return Invalid(E_INVALIDARG, "CreateComputePipelineState: " + error);
  }
  return HandOut(pso, riid, out);
}

// Checks the description, creates the buffer or image, gives it memory, maps that memory for
// upload and readback heaps, clears the contents and assigns a GPU address. The order matters:
// binding needs the memory, and the clear needs the binding.
HRESULT Device::CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS, const D3D12_RESOURCE_DESC* desc,
                                        D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE*, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateCommittedResource", out);
  const std::string m = "CreateCommittedResource: ";
  if (heap == nullptr || desc == nullptr) return Invalid(E_INVALIDARG, m + "pHeapProperties and pDesc are required");
  if (heap->Type != D3D12_HEAP_TYPE_DEFAULT && heap->Type != D3D12_HEAP_TYPE_UPLOAD && heap->Type != D3D12_HEAP_TYPE_READBACK) {
    return Invalid(E_NOTIMPL, m + "heap type " + std::to_string(heap->Type) + " is not supported (DEFAULT, UPLOAD, READBACK)");
  }
  const bool uav = (desc->Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) != 0;
  if (desc->SampleDesc.Count != 1) return Invalid(E_INVALIDARG, m + "SampleDesc.Count must be 1");
  if (heap->Type == D3D12_HEAP_TYPE_UPLOAD && state != D3D12_RESOURCE_STATE_GENERIC_READ) {
    return Invalid(E_INVALIDARG, m + "upload heap resources must start in D3D12_RESOURCE_STATE_GENERIC_READ");
  }
  if (heap->Type == D3D12_HEAP_TYPE_READBACK && state != D3D12_RESOURCE_STATE_COPY_DEST) {
    return Invalid(E_INVALIDARG, m + "readback heap resources must start in D3D12_RESOURCE_STATE_COPY_DEST");
  }
  if (heap->Type != D3D12_HEAP_TYPE_DEFAULT && uav) {
    return Invalid(E_INVALIDARG, m + "D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS is not allowed on upload or readback heaps");
  }

  // The core is held by a shared pointer from the start and its handles are filled in one at a
  // time. Each early return below therefore drops it, and its destructor frees just what exists so
  // far.
  auto core = std::make_shared<ResourceCore>(vk_);
  core->desc = *desc;
  core->heap = heap->Type;
  VkMemoryRequirements req{};
  VkDevice d = vk_->device;
  if (desc->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
    if (desc->Width == 0 || desc->Height != 1 || desc->DepthOrArraySize != 1 || desc->MipLevels != 1 ||
        desc->Format != DXGI_FORMAT_UNKNOWN || desc->Layout != D3D12_TEXTURE_LAYOUT_ROW_MAJOR) {
      return Invalid(E_INVALIDARG, m + "a buffer needs Width > 0, Height 1, DepthOrArraySize 1, MipLevels 1, Format "
                                       "UNKNOWN and Layout ROW_MAJOR");
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = desc->Width;
    // Views are made later and in formats not known yet, so the buffer gets the usage for both
    // copy directions and both kinds of typed view. Whether a UAV is allowed is checked against
    // the resource flags in CreateUnorderedAccessView.
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (vkCreateBuffer(d, &info, nullptr, &core->buffer) != VK_SUCCESS) return Invalid(E_OUTOFMEMORY, m + "vkCreateBuffer failed");
    vkGetBufferMemoryRequirements(d, core->buffer, &req);
  } else if (desc->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D) {
    if (heap->Type != D3D12_HEAP_TYPE_DEFAULT) {
      return Invalid(E_INVALIDARG, m + "textures must be on the default heap");
    }
    const FormatInfo* f = FindFormat(desc->Format);
    if (f == nullptr) return Invalid(E_NOTIMPL, m + "texture format " + FormatName(desc->Format) + " is not supported");
    // The limit also makes the later narrowing of the 64-bit Width to 32 bits lossless.
    if (desc->Width == 0 || desc->Height == 0 || desc->Width > 16384 || desc->Height > 16384) {
      return Invalid(E_INVALIDARG, m + "texture size " + std::to_string(desc->Width) + "x" + std::to_string(desc->Height) +
                                       " is outside 1..16384");
    }
    if (desc->DepthOrArraySize != 1) return Invalid(E_NOTIMPL, m + "texture arrays are not supported");
    if (desc->Layout != D3D12_TEXTURE_LAYOUT_UNKNOWN) return Invalid(E_NOTIMPL, m + "texture layouts other than UNKNOWN are not supported");
    const uint32_t full = FullMipChain(desc->Width, desc->Height);
    if (desc->MipLevels > full) {
      return Invalid(E_INVALIDARG, m + "MipLevels " + std::to_string(desc->MipLevels) + " exceeds the full chain of " +
                                       std::to_string(full));
    }
    // MipLevels 0 asks for the full chain: 256x64 gets 9 levels. The real number is stored in the
    // core's description because the view methods check mip numbers against it; a stored 0 would
    // make them refuse each mip.
    core->desc.MipLevels = static_cast<UINT16>(desc->MipLevels == 0 ? full : desc->MipLevels);
    core->format = f->vk;
    VkFormatProperties props;
    vkGetPhysicalDeviceFormatProperties(vk_->physical, f->vk, &props);
    // Vulkan support for storage images varies by format and device. It is tested just for
    // textures that ask for UAV access, so a format without it can still be used for the others.
    if (uav && !(props.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) {
      return Invalid(E_NOTIMPL, m + "format " + FormatName(desc->Format) + " cannot be a UAV texture on this device");
    }
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = f->vk;
    info.extent = {static_cast<uint32_t>(desc->Width), desc->Height, 1};
    info.mipLevels = core->desc.MipLevels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Storage usage is added on request alone, to match the feature test above.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 (uav ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(d, &info, nullptr, &core->image) != VK_SUCCESS) return Invalid(E_OUTOFMEMORY, m + "vkCreateImage failed");
    vkGetImageMemoryRequirements(d, core->image, &req);
  } else {
    return Invalid(E_NOTIMPL, m + "resource dimension " + std::to_string(desc->Dimension) +
                              " is not supported (BUFFER and TEXTURE2D)");
  }

  const bool host = heap->Type != D3D12_HEAP_TYPE_DEFAULT;
  // Coherent memory is required along with visible memory because Map and Unmap do no flushing;
  // without it, CPU writes might not reach the GPU.
  const VkMemoryPropertyFlags required = host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT : 0;
  // Readback memory is read by the CPU, which is slow without a cache, hence the wish for cached
  // memory. Upload memory has no further wish, and default heap resources ask for device-local
  // memory.
  const VkMemoryPropertyFlags preferred = heap->Type == D3D12_HEAP_TYPE_READBACK ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT
                                          : host ? 0 : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = vk_->FindMemoryType(req.memoryTypeBits, required, preferred);
  if (alloc.memoryTypeIndex == UINT32_MAX) return Invalid(E_OUTOFMEMORY, m + "no suitable Vulkan memory type");
  if (vkAllocateMemory(d, &alloc, nullptr, &core->memory) != VK_SUCCESS) {
    return Invalid(E_OUTOFMEMORY, m + "out of memory for " + std::to_string(req.size) + " bytes");
  }
  if (core->buffer) vkBindBufferMemory(d, core->buffer, core->memory, 0);
  if (core->image) vkBindImageMemory(d, core->image, core->memory, 0);
  // Mapped once for the life of the core: Map returns this pointer and the destructor unmaps it.
  if (host && vkMapMemory(d, core->memory, 0, VK_WHOLE_SIZE, 0, &core->mapped) != VK_SUCCESS) {
    return Invalid(E_OUTOFMEMORY, m + "vkMapMemory failed");
  }

  // Committed resources start zeroed; images live in the GENERAL layout from here on.
  VkResult r = vk_->RunOnce([&](VkCommandBuffer cb) {
    if (core->buffer) {
      vkCmdFillBuffer(cb, core->buffer, 0, VK_WHOLE_SIZE, 0);
    } else {
      // Coming from UNDEFINED lets Vulkan discard the old contents, which is fine as the clear
      // overwrites them. There is no earlier work on the image, so the barrier waits for nothing,
      // but it must come before the clear, which needs the GENERAL layout.
      VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      barrier.srcAccessMask = 0;
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = core->image;
      // Covers the whole mip chain, and the clear below reuses this range, so lower levels are
      // zeroed along with the top one.
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &barrier);
      VkClearColorValue zero{};
      vkCmdClearColorImage(cb, core->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &barrier.subresourceRange);
    }
    // Makes the zeros visible to the CPU, so that mapping a new readback buffer shows them and not
    // what the memory held before.
    VkMemoryBarrier done{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    done.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    done.dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &done, 0, nullptr, 0, nullptr);
  });
  if (r != VK_SUCCESS) return Invalid(E_OUTOFMEMORY, m + "clearing the new resource failed (" + std::to_string(r) + ")");
  {
    std::lock_guard lock(heaps_mutex_);
    // This address is a number from a counter, not one from Vulkan. The counter moves on in steps
    // of 64 KiB, so ranges do not overlap: a resource of 70000 bytes takes up 131072. The maximum
    // with 1 makes even a size of 0 use a step, and heaps_mutex_ guards this counter too.
    core->gpu_address = next_gpu_address_;
    next_gpu_address_ += (std::max<uint64_t>(req.size, 1) + 0xFFFF) & ~0xFFFFull;
  }
  return HandOut(new Resource(this, std::move(core)), riid, out);
}

// Checks a typed-buffer view of core and fills in d's format, element count and Vulkan view.
// Returns what is wrong, or an empty text when the view is valid.
static std::string TypedBufferView(ResourceCore& core, const std::string& label, DXGI_FORMAT format, UINT64 first,
                                   UINT count, UINT stride, bool raw, VkDeviceSize alignment, Descriptor& d) {
  if (stride != 0 || raw) return "structured and raw buffer views are not supported by the stand-in (typed views only)";
  const FormatInfo* f = FindFormat(format);
  if (f == nullptr) return "typed buffer view format " + FormatName(format) + " is not supported";
  // The division drops a partial element at the end: 100 bytes hold 6 elements of 16 bytes, and
  // the last 4 bytes cannot be viewed.
  const uint64_t capacity = core.desc.Width / f->bytes;
  // Written so that nothing overflows: first is compared on its own, then count against what is
  // left, and their sum is not formed. With a capacity of 6, first 4 and count 2 fit, while count
  // 3 exceeds the 2 left. An empty view at the very end passes.
  if (first > capacity || count > capacity - first) {
    return "the view (FirstElement " + std::to_string(first) + ", NumElements " + std::to_string(count) + " of " +
           FormatName(format) + ") lies outside " + label + " of " + std::to_string(core.desc.Width) + " bytes (" +
           std::to_string(capacity) + " elements)";
  }
  const VkDeviceSize offset = first * f->bytes;
  // Vulkan sets a smallest offset step for texel buffers that depends on the device. If it is 16
  // bytes, a view of 4-byte elements may start at element 4 but not at element 2.
  if (offset % alignment != 0) {
    return "FirstElement " + std::to_string(first) + " is not aligned to " + std::to_string(alignment) +
           " bytes on this device";
  }
  d.format = format;
  d.element_count = count;
  // A view of zero elements is valid here, but Vulkan has no view with an empty range, so the
  // descriptor gets its format and count and no Vulkan view.
  if (count != 0) {
    d.buffer_view = core.BufferView(f->vk, offset, VkDeviceSize{count} * f->bytes);
    if (!d.buffer_view) return "vkCreateBufferView failed for " + label;
  }
  return {};
}

// Looks the handle up again to get the heap and slot. The callers' own lookup serves to report a
// bad handle before they look at the other arguments. The method name goes into the message and
// nowhere else.
void Device::WriteView(const char* method, D3D12_CPU_DESCRIPTOR_HANDLE handle, Descriptor descriptor) {
  size_t slot = 0;
  std::string error;
  DescriptorHeap* heap = FindCpuSlot(handle.ptr, &slot, &error);
  if (heap == nullptr) {
    ReportError(std::string(method) + ": " + error);
    return;
  }
  heap->WriteSlot(slot, std::move(descriptor));
}

void Device::CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                       const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  HRESULT injected;
  // The method returns nothing, so an injected fault shows up just as a view that was not written.
  // The other failures below are reported, and they too leave the slot as it was.
  if (FaultFires("ID3D12Device::CreateUnorderedAccessView", &injected)) return;
  const std::string m = "CreateUnorderedAccessView: ";
  size_t slot;
  std::string error;
  if (FindCpuSlot(handle.ptr, &slot, &error) == nullptr) return ReportError(m + error);
  if (counter != nullptr) return ReportError(m + "counter resources are not supported by the stand-in");
  Descriptor d;
  if (resource == nullptr) {
    // A null view replaces whatever the slot held, and no description is looked at in this case.
    d.kind = ViewKind::kNull;
    return WriteView("CreateUnorderedAccessView", handle, d);
  }
  const auto& core = AsResource(resource)->core();
  const std::string label = core->Label();
  if (!(core->desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS)) {
    return ReportError(m + label + " was not created with D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS");
  }
  // The descriptor refers to the core and not to the COM object, so creating a view adds no COM
  // reference.
  d.resource = core;
  if (core->is_buffer()) {
    if (desc == nullptr || desc->ViewDimension != D3D12_UAV_DIMENSION_BUFFER) {
      return ReportError(m + label + " is a buffer; the view description must have ViewDimension BUFFER");
    }
    const auto& b = desc->Buffer;
    d.kind = ViewKind::kBufferUav;
    const std::string problem =
        TypedBufferView(*core, label, desc->Format, b.FirstElement, b.NumElements, b.StructureByteStride,
                        (b.Flags & D3D12_BUFFER_UAV_FLAG_RAW) != 0, vk_->properties.limits.minTexelBufferOffsetAlignment, d);
    if (!problem.empty()) return ReportError(m + problem);
  } else {
    if (desc != nullptr && desc->ViewDimension != D3D12_UAV_DIMENSION_TEXTURE2D) {
      return ReportError(m + label + " is a 2D texture; the view description must have ViewDimension TEXTURE2D");
    }
    // No description, or one with format UNKNOWN, stands for the texture's own format. Views in
    // another format are refused below, so the core's Vulkan format can be passed to ImageView as
    // it is.
    const DXGI_FORMAT format = desc == nullptr || desc->Format == DXGI_FORMAT_UNKNOWN ? core->desc.Format : desc->Format;
    if (format != core->desc.Format) {
      return ReportError(m + "view format " + FormatName(format) + " differs from the format " +
                         FormatName(core->desc.Format) + " of " + label);
    }
    const uint32_t mip = desc ? desc->Texture2D.MipSlice : 0;
    if (mip >= core->desc.MipLevels) {
      return ReportError(m + "MipSlice " + std::to_string(mip) + " does not exist in " + label + " (" +
                         std::to_string(core->desc.MipLevels) + " levels)");
    }
    if (desc && desc->Texture2D.PlaneSlice != 0) return ReportError(m + "PlaneSlice must be 0");
    d.kind = ViewKind::kTextureUav;
    d.format = format;
    // A storage view covers exactly one mip, since a shader writes to a single level through it.
    d.image_view = core->ImageView(core->format, mip, 1);
    if (!d.image_view) return ReportError(m + "vkCreateImageView failed for " + label);
  }
  WriteView("CreateUnorderedAccessView", handle, std::move(d));
}

void Device::CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                      D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  HRESULT injected;
  if (FaultFires("ID3D12Device::CreateShaderResourceView", &injected)) return;
  const std::string m = "CreateShaderResourceView: ";
  size_t slot;
  std::string error;
  if (FindCpuSlot(handle.ptr, &slot, &error) == nullptr) return ReportError(m + error);
  Descriptor d;
  if (resource == nullptr) {
    d.kind = ViewKind::kNull;
    return WriteView("CreateShaderResourceView", handle, d);
  }
  const auto& core = AsResource(resource)->core();
  const std::string label = core->Label();
  d.resource = core;
  // The default mapping is not 0, so a description that was merely zeroed is refused; the field
  // has to be set.
  if (desc && desc->Shader4ComponentMapping != D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING) {
    return ReportError(m + "component mappings other than the default are not supported by the stand-in");
  }
  if (core->is_buffer()) {
    if (desc == nullptr || desc->ViewDimension != D3D12_SRV_DIMENSION_BUFFER) {
      return ReportError(m + label + " is a buffer; the view description must have ViewDimension BUFFER");
    }
    const auto& b = desc->Buffer;
    d.kind = ViewKind::kBufferSrv;
    const std::string problem =
        TypedBufferView(*core, label, desc->Format, b.FirstElement, b.NumElements, b.StructureByteStride,
                        (b.Flags & D3D12_BUFFER_SRV_FLAG_RAW) != 0, vk_->properties.limits.minTexelBufferOffsetAlignment, d);
    if (!problem.empty()) return ReportError(m + problem);
  } else {
    if (desc != nullptr && desc->ViewDimension != D3D12_SRV_DIMENSION_TEXTURE2D) {
      return ReportError(m + label + " is a 2D texture; the view description must have ViewDimension TEXTURE2D");
    }
    const DXGI_FORMAT format = desc == nullptr ? core->desc.Format : desc->Format;
    if (format != core->desc.Format) {
      return ReportError(m + "view format " + FormatName(format) + " differs from the format " +
                         FormatName(core->desc.Format) + " of " + label);
    }
    const uint32_t levels = core->desc.MipLevels;
    const uint32_t first = desc ? desc->Texture2D.MostDetailedMip : 0;
    // The value -1, which is UINT32_MAX here, asks for the levels from first to the end of the
    // chain, as does a missing description. With 9 levels and first 2, the count becomes 7. If
    // first is out of range the count is left alone, because the subtraction would wrap.
    uint32_t count = desc ? desc->Texture2D.MipLevels : UINT32_MAX;
    if (count == UINT32_MAX && first < levels) count = levels - first;
    // The order of the tests matters: first is known to be below levels by the time it is
    // subtracted, so the difference is at least 1.
    if (first >= levels || count == 0 || count > levels - first) {
      return ReportError(m + "mips " + std::to_string(first) + " + " + std::to_string(count) + " lie outside " + label +
                         " (" + std::to_string(levels) + " levels)");
    }
    // Nothing in the descriptor could carry these two settings, so values other than 0 are refused
    // and not silently dropped.
    if (desc && (desc->Texture2D.PlaneSlice != 0 || desc->Texture2D.ResourceMinLODClamp != 0.0f)) {
      return ReportError(m + "PlaneSlice and ResourceMinLODClamp must be 0 on the stand-in");
    }
    d.kind = ViewKind::kTextureSrv;
    d.format = format;
    d.image_view = core->ImageView(core->format, first, count);
    if (!d.image_view) return ReportError(m + "vkCreateImageView failed for " + label);
  }
  WriteView("CreateShaderResourceView", handle, std::move(d));
}

HRESULT Device::CreateFence(UINT64 initial, D3D12_FENCE_FLAGS, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateFence", out);
  // The fence starts at initial, so waiting for that value or a lower one returns at once.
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
  // From the line that hands it on, the pool belongs to the QueryHeap, also if HandOut fails and
  // destroys the heap. Vulkan requires new queries to be reset before their first use, which is
  // not done here.
  VkQueryPool pool;
  if (vkCreateQueryPool(vk_->device, &info, nullptr, &pool) != VK_SUCCESS) {
    return Invalid(E_OUTOFMEMORY, "CreateQueryHeap: vkCreateQueryPool failed");
  }
  return HandOut(new QueryHeap(this, vk_, *desc, pool), riid, out);
}

}  // namespace qvx::taau::standin::details

using namespace qvx::taau::standin::details;

// The adapter argument is ignored; which Vulkan device is used is left to the context. A null out
// still brings the device up and then drops it in HandOut, which returns S_FALSE if that worked.
extern "C" TAAU_STANDIN_API HRESULT WINAPI D3D12CreateDevice(IUnknown*, D3D_FEATURE_LEVEL minimum_level, REFIID riid,
                                                             void** out) {
  if (out) *out = nullptr;
  HRESULT injected;
  if (FaultFires("D3D12CreateDevice", &injected)) return injected;
  if (minimum_level < D3D_FEATURE_LEVEL_11_0 || minimum_level > D3D_FEATURE_LEVEL_12_1) {
    return Invalid(E_INVALIDARG, "D3D12CreateDevice: minimum feature level " + std::to_string(minimum_level) +
                                 " is outside 11_0..12_1");
  }
  // Tested before Vulkan is started, so asking for an unknown interface is cheap and, unlike the
  // same failure in HandOut, records no validation error.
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

// Reads the wide debug name in two steps, first its size in bytes and then the data. An object
// without a name, or a null one, gives an empty string.
std::string DebugName(ID3D12Object* object) {
  if (object == nullptr) return {};
  UINT size = 0;
  if (object->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, nullptr) != S_OK || size == 0) return {};
  // The extra zeroed element ends the text even if the stored data has no terminator. With 2-byte
  // characters, 6 bytes give room for 3 and the final zero.
  std::vector<WCHAR> name(size / sizeof(WCHAR) + 1, 0);
  if (object->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, name.data()) != S_OK) return {};
  std::string narrow;
  for (WCHAR c : name) {
    if (c == 0) break;
    // Characters beyond ASCII become a question mark, so the result can be compared and printed
    // without regard to encoding, but different names can come out equal.
    narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return narrow;
}

}  // namespace qvx::taau::standin
