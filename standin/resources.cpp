// The device's resources and their memory, descriptor heaps, and the views written into them.
#include <algorithm>

#include "standin/commands.h"
#include "standin/device_calls.h"
#include "standin/objects.h"

namespace qvx::taau::standin::details {

namespace {

// Counts the halvings of the longer side down to 1, plus the base level. For 1920x1080 the side
// goes 1920, 960, 480, 240, 120, 60, 30, 15, 7, 3, 1, which makes 11 levels; 1x1 has one.
uint32_t FullMipChain(uint64_t width, uint32_t height) {
  uint32_t levels = 1;
  uint64_t size = std::max<uint64_t>(width, height);
  while (size > 1) {
    size >>= 1;
    ++levels;
  }
  return levels;
}

// An unchecked cast: it requires a resource that this device implementation created.
Resource* AsResource(ID3D12Resource* resource) { return static_cast<Resource*>(resource); }

}  // namespace

// --- ResourceCore and Resource -----------------------------------------------------------------

ResourceCore::~ResourceCore() {
  // Views go before the buffer or image they look at, and the memory goes last because both are
  // bound to it. The null checks matter, as CreateCommittedResource may give up on a core at any
  // step, for example with a buffer but no memory.
  VkDevice d = vk->device;
  for (auto& [key, view] : buffer_views_) vkDestroyBufferView(d, view, nullptr);
  for (auto& [key, view] : image_views_) vkDestroyImageView(d, view, nullptr);
  if (buffer) vkDestroyBuffer(d, buffer, nullptr);
  if (image) vkDestroyImage(d, image, nullptr);
  if (mapped) vkUnmapMemory(d, memory);
  if (memory) vkFreeMemory(d, memory, nullptr);
}

// Reads name_ under the lock because SetName may replace it from another thread while a message is
// being put together.
std::string ResourceCore::Label() const {
  std::lock_guard lock(mutex_);
  return std::string(is_buffer() ? "buffer" : "texture") + Quote(name_);
}

void ResourceCore::SetName(const std::string& n) {
  std::lock_guard lock(mutex_);
  name_ = n;
}

// Returns a cached view for this format and byte range, or creates it. The core owns the view
// until its own destruction, so callers must not destroy it, and rewriting a descriptor does not
// free it. The lock spans lookup and creation, so equal requests from two threads share one view.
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
  // A failed view is not cached, so the next request tries again. The caller has to check for the
  // null handle.
  if (vkCreateBufferView(vk->device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  buffer_views_.emplace(key, view);
  return view;
}

// Works like BufferView, keyed by format and mip range. A UAV of mip 2 and an SRV of mip 2 alone
// have the same key and so share one view.
VkImageView ResourceCore::ImageView(VkFormat view_format, uint32_t first_mip, uint32_t mip_count) {
  std::lock_guard lock(mutex_);
  auto key = std::tuple(view_format, first_mip, mip_count);
  auto it = image_views_.find(key);
  if (it != image_views_.end()) return it->second;
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = view_format;
  // One colour layer is enough, because CreateCommittedResource refuses texture arrays.
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, first_mip, mip_count, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(vk->device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  image_views_.emplace(key, view);
  return view;
}

// The name is passed on to the core because messages are built from its Label, which does not look
// at this object.
void Resource::OnNamed(const std::string& name) {
  DeviceChild::OnNamed(name);
  core_->SetName(name);
}

// Hands out the pointer that was mapped when the resource was created, and counts the call; no
// Vulkan mapping happens here. The read range is ignored, as the memory is host coherent and needs
// no invalidation. On any failure data is left null.
HRESULT Resource::Map(UINT subresource, const D3D12_RANGE*, void** data) {
  if (data) *data = nullptr;
  HRESULT injected;
  if (FaultFires("ID3D12Resource::Map", &injected)) return injected;
  // Textures are turned away here as well, since they can only be on the default heap. That is why
  // the next check can speak of buffers alone.
  if (core_->heap == D3D12_HEAP_TYPE_DEFAULT || core_->mapped == nullptr) {
    return Invalid(E_INVALIDARG, "Map: " + core_->Label() + " is on the default heap; only upload and readback "
                                 "resources can be mapped");
  }
  if (subresource != 0) {
    return Invalid(E_INVALIDARG, "Map: subresource " + std::to_string(subresource) + " of " + core_->Label() +
                                 " does not exist (buffers have subresource 0 only)");
  }
  std::lock_guard lock(map_mutex_);
  ++map_count_;
  if (data) *data = core_->mapped;
  return S_OK;
}

// Undoes one Map in the count only. The memory stays mapped until the core is destroyed, and the
// written range is ignored because coherent memory needs no flush.
void Resource::Unmap(UINT subresource, const D3D12_RANGE*) {
  std::lock_guard lock(map_mutex_);
  // Refusing at zero keeps an unmatched Unmap from taking the count below zero.
  if (subresource != 0 || map_count_ == 0) {
    ReportError("Unmap: " + core_->Label() + " subresource " + std::to_string(subresource) + " is not mapped");
    return;
  }
  --map_count_;
}

// Either pointer may be null. The flags are reported as NONE whatever was passed at creation,
// since CreateCommittedResource does not keep them.
HRESULT Resource::GetHeapProperties(D3D12_HEAP_PROPERTIES* properties, D3D12_HEAP_FLAGS* flags) {
  if (properties) {
    *properties = D3D12_HEAP_PROPERTIES{};
    properties->Type = core_->heap;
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

DescriptorHeap::DescriptorHeap(Device* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc, uint64_t cpu_base,
                               uint64_t gpu_base)
    : DeviceChild("ID3D12DescriptorHeap", device),
      owner_(device),
      desc_(desc),
      cpu_base_(cpu_base),
      gpu_base_(gpu_base),
      slots_(desc.NumDescriptors) {
  // Done in the body, after all members are set up, because the device can look the heap up from
  // this moment on.
  owner_->RegisterHeap(this);
}

// Runs before the members are destroyed, so the heap leaves the device's records while its slots
// still exist.
DescriptorHeap::~DescriptorHeap() { owner_->UnregisterHeap(this); }

// A heap that shaders cannot see has no GPU address to give, so the caller gets an error report
// and a zero handle.
D3D12_GPU_DESCRIPTOR_HANDLE DescriptorHeap::GetGPUDescriptorHandleForHeapStart() {
  if (!shader_visible()) {
    ReportError("GetGPUDescriptorHandleForHeapStart: descriptor heap" + Quote(Name()) + " is not shader visible");
    return {0};
  }
  return {gpu_base_};
}

// Turns a GPU handle plus an offset, counted in descriptors and not bytes, into a slot index, or
// -1 if it is misaligned or outside the heap. In a heap of 16, a handle three increments past the
// base with offset 2 gives slot 5, while offset 13 gives 16 and so -1.
int64_t DescriptorHeap::SlotOfGpu(uint64_t gpu_handle, uint64_t offset) const {
  // The comparison has to come first: the subtraction is unsigned and would wrap for a handle
  // below the base.
  if (gpu_handle < gpu_base_ || (gpu_handle - gpu_base_) % kDescriptorIncrement != 0) return -1;
  uint64_t slot = (gpu_handle - gpu_base_) / kDescriptorIncrement + offset;
  return slot < slots_.size() ? static_cast<int64_t>(slot) : -1;
}

// Returns a copy made under the lock, so a later WriteSlot does not change what the caller holds.
// slot is not checked here and must be below the heap's size.
Descriptor DescriptorHeap::ReadSlot(size_t slot) const {
  std::lock_guard lock(mutex_);
  return slots_[slot];
}

// Has the same precondition on slot as ReadSlot. The old descriptor is replaced as a whole, so a
// reader sees either the old or the new one.
void DescriptorHeap::WriteSlot(size_t slot, Descriptor descriptor) {
  std::lock_guard lock(mutex_);
  slots_[slot] = std::move(descriptor);
}

// Validates the description, creates the Vulkan buffer or image, gives it memory of its own, maps
// that for upload and readback, clears the contents on the GPU and assigns an address. The initial
// state is only checked against the heap type and is not stored.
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

  // From here on the core owns every handle as soon as it is created. Each early return drops the
  // last reference, and its destructor cleans up.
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
    // All usages are requested up front because the views come later and a Vulkan buffer cannot
    // gain a usage afterwards. Whether UAVs are allowed is left to CreateUnorderedAccessView,
    // which checks the resource flag.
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
    // This limit also makes the later cast of the 64-bit Width to 32 bits lossless.
    if (desc->Width == 0 || desc->Height == 0 || desc->Width > 16384 || desc->Height > 16384) {
      return Invalid(E_INVALIDARG, m + "texture size " + std::to_string(desc->Width) + "x" + std::to_string(desc->Height) +
                                       " is outside 1..16384");
    }
    if (desc->DepthOrArraySize != 1) return Invalid(E_NOTIMPL, m + "texture arrays are not supported");
    if (desc->Layout != D3D12_TEXTURE_LAYOUT_UNKNOWN) return Invalid(E_NOTIMPL, m + "texture layouts other than UNKNOWN are not supported");
    const uint32_t full = FullMipChain(desc->Width, desc->Height);
    // A request for 0 passes, as it stands for the full chain. For 256x64 the chain has 9 levels,
    // so 10 is refused and 0 is stored as 9.
    if (desc->MipLevels > full) {
      return Invalid(E_INVALIDARG, m + "MipLevels " + std::to_string(desc->MipLevels) + " exceeds the full chain of " +
                                       std::to_string(full));
    }
    // The real count replaces a 0 in the stored description, because both view methods check their
    // mips against it.
    core->desc.MipLevels = static_cast<UINT16>(desc->MipLevels == 0 ? full : desc->MipLevels);
    core->format = f->vk;
    VkFormatProperties props;
    vkGetPhysicalDeviceFormatProperties(vk_->physical, f->vk, &props);
    // Asked only for UAV textures, so a format without storage support can still be used for
    // sampling and copying.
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
    // Storage usage is added only on request, since the format was not checked for it otherwise.
    // Transfer destination is needed in any case for the clear below.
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
  // Coherent memory is required, not just preferred, because Map and Unmap neither flush nor
  // invalidate.
  const VkMemoryPropertyFlags required = host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT : 0;
  // Readback prefers cached memory because the CPU reads it, and uncached reads are slow. Upload
  // has no preference, and the default heap prefers device-local memory. A preference is not a
  // condition of the allocation.
  const VkMemoryPropertyFlags preferred = heap->Type == D3D12_HEAP_TYPE_READBACK ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT
                                          : host ? 0 : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = vk_->FindMemoryType(req.memoryTypeBits, required, preferred);
  // UINT32_MAX means that no memory type fits, and it must not reach vkAllocateMemory as an index.
  if (alloc.memoryTypeIndex == UINT32_MAX) return Invalid(E_OUTOFMEMORY, m + "no suitable Vulkan memory type");
  if (vkAllocateMemory(d, &alloc, nullptr, &core->memory) != VK_SUCCESS) {
    return Invalid(E_OUTOFMEMORY, m + "out of memory for " + std::to_string(req.size) + " bytes");
  }
  // Each resource has an allocation to itself, so the offset is 0. Binding has to happen before
  // the clear below touches the buffer or image.
  if (core->buffer) vkBindBufferMemory(d, core->buffer, core->memory, 0);
  if (core->image) vkBindImageMemory(d, core->image, core->memory, 0);
  // The mapping made here lasts until the core's destructor; Resource::Map only passes this
  // pointer on.
  if (host && vkMapMemory(d, core->memory, 0, VK_WHOLE_SIZE, 0, &core->mapped) != VK_SUCCESS) {
    return Invalid(E_OUTOFMEMORY, m + "vkMapMemory failed");
  }

  // Committed resources start zeroed; images live in the GENERAL layout from here on.
  VkResult r = vk_->RunOnce([&](VkCommandBuffer cb) {
    if (core->buffer) {
      vkCmdFillBuffer(cb, core->buffer, 0, VK_WHOLE_SIZE, 0);
    } else {
      VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      barrier.srcAccessMask = 0;
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      // Starting from UNDEFINED lets the driver drop the old contents, which is fine because the
      // clear overwrites all of them. Nothing has used the image yet, so there is no earlier
      // access to wait for.
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = core->image;
      // Spans every mip level. The clear reuses the same range, so no level is left in the old
      // layout or uncleared.
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &barrier);
      VkClearColorValue zero{};
      vkCmdClearColorImage(cb, core->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &barrier.subresourceRange);
    }
    // Makes the zeros visible to the CPU, which may read or write mapped memory as soon as the
    // resource is returned.
    VkMemoryBarrier done{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    done.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    done.dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &done, 0, nullptr, 0, nullptr);
  });
  if (r != VK_SUCCESS) return Invalid(E_OUTOFMEMORY, m + "clearing the new resource failed (" + std::to_string(r) + ")");
  {
    // This mutex guards next_gpu_address_, so two threads creating resources cannot get the same
    // address.
    std::lock_guard lock(heaps_mutex_);
    core->gpu_address = next_gpu_address_;
    // Rounds the size up to a multiple of 64 KiB: 70000 bytes advance the counter by 131072.
    // Taking at least 1 byte keeps it moving even for a size of 0, so addresses stay distinct. The
    // counter only grows here.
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
  // Only whole elements count. A 1000-byte buffer holds 62 elements of 16 bytes, and the last 8
  // bytes are out of reach.
  const uint64_t capacity = core.desc.Width / f->bytes;
  // Written as a subtraction because first + count could overflow; testing first beforehand keeps
  // the subtraction from wrapping. With a capacity of 62, first 60 allows a count of 2 but not 3.
  if (first > capacity || count > capacity - first) {
    return "the view (FirstElement " + std::to_string(first) + ", NumElements " + std::to_string(count) + " of " +
           FormatName(format) + ") lies outside " + label + " of " + std::to_string(core.desc.Width) + " bytes (" +
           std::to_string(capacity) + " elements)";
  }
  const VkDeviceSize offset = first * f->bytes;
  // Vulkan sets this limit per device, so the same view may work on one and fail on another. With
  // 16-byte elements and an alignment of 256, FirstElement 4 (byte 64) is refused and 16 (byte
  // 256) is accepted.
  if (offset % alignment != 0) {
    return "FirstElement " + std::to_string(first) + " is not aligned to " + std::to_string(alignment) +
           " bytes on this device";
  }
  d.format = format;
  d.element_count = count;
  // An empty view is valid in this method but Vulkan does not allow a range of 0, so buffer_view
  // stays unset and code that uses the descriptor has to look at element_count.
  if (count != 0) {
    d.buffer_view = core.BufferView(f->vk, offset, VkDeviceSize{count} * f->bytes);
    if (!d.buffer_view) return "vkCreateBufferView failed for " + label;
  }
  return {};
}

// Last step of both view methods: finds the heap and slot behind the CPU handle and stores the
// finished descriptor. These D3D12 calls return nothing, so a bad handle can only be reported.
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

// Builds the descriptor in a local and writes it only when every check has passed. After an error
// or an injected fault the slot keeps what it held before.
void Device::CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                       const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  HRESULT injected;
  if (FaultFires("ID3D12Device::CreateUnorderedAccessView", &injected)) return;
  const std::string m = "CreateUnorderedAccessView: ";
  size_t slot;
  std::string error;
  // The slot is looked up here just to report a bad handle ahead of other mistakes; WriteView
  // looks it up again for the write.
  if (FindCpuSlot(handle.ptr, &slot, &error) == nullptr) return ReportError(m + error);
  if (counter != nullptr) return ReportError(m + "counter resources are not supported by the stand-in");
  Descriptor d;
  // A null resource is legal and makes a null view, whatever the description says.
  if (resource == nullptr) {
    d.kind = ViewKind::kNull;
    return WriteView("CreateUnorderedAccessView", handle, d);
  }
  const auto& core = AsResource(resource)->core();
  const std::string label = core->Label();
  if (!(core->desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS)) {
    return ReportError(m + label + " was not created with D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS");
  }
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
    // Either a missing description or the format UNKNOWN stands for the texture's own format. Any
    // other format must be equal to it, so views cannot reinterpret the texels.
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
    // A UAV covers exactly one mip level.
    d.image_view = core->ImageView(core->format, mip, 1);
    if (!d.image_view) return ReportError(m + "vkCreateImageView failed for " + label);
  }
  WriteView("CreateUnorderedAccessView", handle, std::move(d));
}

// Follows the same pattern as CreateUnorderedAccessView, including the untouched slot after an
// error, but needs no resource flag and can span several mips.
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
  // Stands before the split into buffers and textures because it applies to both.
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
    // Unlike in the UAV method, UNKNOWN in a description is not replaced here; the format given
    // must equal the texture's.
    const DXGI_FORMAT format = desc == nullptr ? core->desc.Format : desc->Format;
    if (format != core->desc.Format) {
      return ReportError(m + "view format " + FormatName(format) + " differs from the format " +
                         FormatName(core->desc.Format) + " of " + label);
    }
    const uint32_t levels = core->desc.MipLevels;
    const uint32_t first = desc ? desc->Texture2D.MostDetailedMip : 0;
    uint32_t count = desc ? desc->Texture2D.MipLevels : UINT32_MAX;
    // UINT32_MAX asks for all mips from first onward: with 9 levels and first 3 it becomes 6. If
    // first is past the end the count is left alone, as the subtraction would wrap, and the next
    // check refuses the view.
    if (count == UINT32_MAX && first < levels) count = levels - first;
    // first is tested before the subtraction, so levels - first cannot wrap, and comparing this
    // way avoids an overflow in first + count.
    if (first >= levels || count == 0 || count > levels - first) {
      return ReportError(m + "mips " + std::to_string(first) + " + " + std::to_string(count) + " lie outside " + label +
                         " (" + std::to_string(levels) + " levels)");
    }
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

}  // namespace qvx::taau::standin::details
