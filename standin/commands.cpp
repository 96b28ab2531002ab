/*
 * Records D3D12 compute work as plain command structs and turns it into Vulkan calls when a queue
 * executes it. A command list checks calls as they are recorded, keeps the current pipeline, heap
 * and root arguments, and snapshots them into a command on Dispatch; failed checks are counted and
 * surface when the list is closed. The queue then translates the closed lists in order into its
 * one command buffer, checking again what can change after recording, such as descriptors and
 * released resources. It submits and waits before returning, so its command buffer, constants
 * buffer and descriptor pools can be reused by the next execution.
 */
#include "standin/commands.h"

#include <algorithm>
#include <cstring>

namespace qvx::taau::standin::details {
namespace {

// Gives an unnamed object no text at all, so messages read "command list is closed" rather than
// showing empty quotes.
std::string Quote(const std::string& name) { return name.empty() ? std::string() : " '" + name + "'"; }

// Rounds v up to the next multiple of a, which must not be zero but need not be a power of two.
// With a = 16, 20 becomes 35 / 16 * 16 = 32, while 32 stays 32 and 0 stays 0.
VkDeviceSize AlignUp(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

// Maps what the shader declares to the view the descriptor slot must hold. TranslateDispatch
// compares the two before using the slot's Vulkan view handle, because a slot can hold a different
// kind of view than the shader reads.
ViewKind ExpectedView(BindingKind kind) {
  switch (kind) {
    case BindingKind::kStorageTexelBuffer: return ViewKind::kBufferUav;
    case BindingKind::kStorageImage: return ViewKind::kTextureUav;
    case BindingKind::kSampledImage: return ViewKind::kTextureSrv;
    case BindingKind::kUniformTexelBuffer: return ViewKind::kBufferSrv;
    default: return ViewKind::kEmpty;
  }
}

const char* ScalarName(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::kFloat: return "float";
    case ScalarKind::kSigned: return "int";
    case ScalarKind::kUnsigned: return "uint";
    default: return "?";
  }
}

// Uses one memory barrier that covers all resources, so callers need not know which buffers or
// images are involved. It cannot change an image layout, and need not here: the descriptor writes
// use VK_IMAGE_LAYOUT_GENERAL throughout.
void GlobalBarrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkAccessFlags src_access, VkPipelineStageFlags dst,
                   VkAccessFlags dst_access) {
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  vkCmdPipelineBarrier(cb, src, dst, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Translated commands do their work in compute shaders or transfers, so these two masks cover both
// sides of a barrier between them. A new command that uses another stage or access type has to be
// added here, or the barriers will not order it.
constexpr VkPipelineStageFlags kWorkStages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkAccessFlags kWorkAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                                      VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_UNIFORM_READ_BIT;

}  // namespace

// --- allocator ----------------------------------------------------------------------------------

HRESULT CommandAllocator::Reset() {
  HRESULT injected;
  // An injected failure returns before any state is looked at or changed, as in the other methods
  // that call FaultFires.
  if (FaultFires("ID3D12CommandAllocator::Reset", &injected)) return injected;
  if (open_list() != nullptr) {
    return Invalid(E_FAIL, "ID3D12CommandAllocator::Reset: command list" + Quote(open_list()->Name()) +
                           " is still recording with allocator" + Quote(Name()));
  }
  return S_OK;
}

// --- command list -------------------------------------------------------------------------------

CommandList::~CommandList() {
  // The allocator holds a plain pointer to the list recording with it, which would dangle once the
  // list is gone. A closed list must leave the pointer alone, because another list may have opened
  // the same allocator since.
  if (!closed_ && allocator_) allocator_->set_open_list(nullptr);
}

std::string CommandList::Label() const { return "command list" + Quote(Name()); }

// Counts the error as well as reporting it, because the recording methods return void and have no
// other way to fail. The count makes the later Close return E_INVALIDARG.
void CommandList::Error(const std::string& message) {
  ++errors_;
  ReportError(message + " [" + Label() + "]");
}

// Guards every recording method. The message bypasses Error on purpose of the count: the list is
// already closed, and Open zeroes errors_ before the next recording starts.
bool CommandList::Recording(const char* method) {
  if (!closed_) return true;
  ReportError(std::string(method) + ": " + Label() + " is closed; Reset it before recording");
  return false;
}

// Starts from a blank state: root signature, heap and arguments do not carry over from the
// previous recording. The caller must pass a non-null allocator that no other list has open; Reset
// checks this before calling. The initial pipeline may be null, in which case one has to be set
// before Dispatch.
void CommandList::Open(CommandAllocator* allocator, PipelineState* initial) {
  allocator_ = Ref<CommandAllocator>(allocator);
  allocator->set_open_list(this);
  closed_ = false;
  errors_ = 0;
  commands_.clear();
  pipeline_ = Ref<PipelineState>(initial);
  root_signature_.reset();
  heap_.reset();
  arguments_.clear();
}

HRESULT CommandList::Close() {
  HRESULT injected;
  // Leaves the list recording when the injected failure fires, so a later Close can still succeed.
  if (FaultFires("ID3D12GraphicsCommandList::Close", &injected)) return injected;
  if (closed_) return Invalid(E_FAIL, "Close: " + Label() + " is already closed");
  // Closes the list and frees the allocator before looking at the error count. A list that fails
  // with E_INVALIDARG is therefore closed all the same and can be Reset.
  closed_ = true;
  if (allocator_) allocator_->set_open_list(nullptr);
  if (errors_ != 0) {
    ReportError("Close: " + Label() + " recorded " + std::to_string(errors_) + " invalid call(s)");
    return E_INVALIDARG;
  }
  return S_OK;
}

// Makes all its checks before Open, so a refused Reset leaves the list closed with its earlier
// commands intact.
HRESULT CommandList::Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial) {
  HRESULT injected;
  if (FaultFires("ID3D12GraphicsCommandList::Reset", &injected)) return injected;
  if (!closed_) return Invalid(E_FAIL, "Reset: " + Label() + " is still recording; Close it first");
  if (allocator == nullptr) return Invalid(E_INVALIDARG, "Reset: pAllocator is null");
  auto* alloc = static_cast<CommandAllocator*>(allocator);
  if (alloc->type() != type_) return Invalid(E_INVALIDARG, "Reset: the allocator's type differs from " + Label() + "'s");
  // An allocator serves one recording list at a time. It becomes free again when that list is
  // closed or destroyed.
  if (alloc->open_list() != nullptr) {
    return Invalid(E_INVALIDARG, "Reset: the allocator is in use by recording " + alloc->open_list()->Label());
  }
  Open(alloc, static_cast<PipelineState*>(initial));
  return S_OK;
}

void CommandList::SetPipelineState(ID3D12PipelineState* pipeline) {
  if (!Recording("SetPipelineState")) return;
  if (pipeline == nullptr) return Error("SetPipelineState: pPipelineState is null");
  pipeline_ = Ref<PipelineState>(static_cast<PipelineState*>(pipeline));
}

// Replaces the whole heap selection, so a count of zero clears it. After an error the previous
// heap is not restored: with two valid heaps given, the first one stays set and the second is
// reported.
void CommandList::SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) {
  if (!Recording("SetDescriptorHeaps")) return;
  if (count > 0 && heaps == nullptr) return Error("SetDescriptorHeaps: ppDescriptorHeaps is null");
  heap_.reset();
  for (UINT i = 0; i < count; ++i) {
    // A null entry stays null through static_cast, so it can be tested after the cast.
    auto* heap = static_cast<DescriptorHeap*>(heaps[i]);
    if (heap == nullptr) return Error("SetDescriptorHeaps: heap " + std::to_string(i) + " is null");
    if (!heap->shader_visible()) {
      return Error("SetDescriptorHeaps: descriptor heap" + Quote(heap->Name()) + " is not shader visible");
    }
    if (heap_) return Error("SetDescriptorHeaps: more than one CBV_SRV_UAV heap given");
    heap_ = Ref<DescriptorHeap>(heap);
  }
}

// Sizes the argument slots to match the root signature's parameters. The other methods check an
// index against those parameters and then use it on arguments_ directly, so the two must keep the
// same length.
void CommandList::SetComputeRootSignature(ID3D12RootSignature* root_signature) {
  if (!Recording("SetComputeRootSignature")) return;
  if (root_signature == nullptr) return Error("SetComputeRootSignature: pRootSignature is null");
  auto* rs = static_cast<RootSignature*>(root_signature);
  // Setting the same object again keeps the arguments already bound; only a different one clears
  // them.
  if (root_signature_.get() == rs) return;
  root_signature_ = Ref<RootSignature>(rs);
  // A new root signature invalidates every root argument.
  const auto& params = rs->layout().parameters;
  arguments_.assign(params.size(), RootArgument{});
  for (size_t i = 0; i < params.size(); ++i) {
    // Constants start as zero but flagged as not set, which lets Dispatch tell a value that was
    // written as zero from one that was forgotten.
    arguments_[i].constants.assign(params[i].value_count, 0);
    arguments_[i].constants_set.assign(params[i].value_count, false);
  }
}

// Stores the raw GPU handle without reading the descriptors behind it, since they may still be
// written after this call. TranslateDispatch resolves the handle against the heap when the list is
// executed.
void CommandList::SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE table) {
  if (!Recording("SetComputeRootDescriptorTable")) return;
  const std::string m = "SetComputeRootDescriptorTable(" + std::to_string(index) + "): ";
  if (!root_signature_) return Error(m + "no compute root signature is set");
  const auto& params = root_signature_->layout().parameters;
  if (index >= params.size()) {
    return Error(m + "the root signature has " + std::to_string(params.size()) + " parameters");
  }
  if (params[index].type != D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
    return Error(m + "root parameter " + std::to_string(index) + " is not a descriptor table");
  }
  // Checks the start of the table only when a heap is already set, because the calls may come in
  // either order. Offsets inside the table are checked at execution.
  if (heap_ && heap_->SlotOfGpu(table.ptr, 0) < 0) {
    return Error(m + "GPU handle " + std::to_string(table.ptr) + " is not inside the descriptor heap" +
                 Quote(heap_->Name()) + " set with SetDescriptorHeaps");
  }
  arguments_[index].set = true;
  arguments_[index].table = table.ptr;
}

void CommandList::SetComputeRoot32BitConstant(UINT index, UINT value, UINT offset) {
  SetComputeRoot32BitConstants(index, 1, &value, offset);
}

// Writes part or all of a parameter's values and leaves the others as they were, so several calls
// can fill one parameter piece by piece. Both offset and count are in 32-bit values, not bytes.
void CommandList::SetComputeRoot32BitConstants(UINT index, UINT count, const void* values, UINT offset) {
  if (!Recording("SetComputeRoot32BitConstants")) return;
  const std::string m = "SetComputeRoot32BitConstants(" + std::to_string(index) + "): ";
  if (!root_signature_) return Error(m + "no compute root signature is set");
  const auto& params = root_signature_->layout().parameters;
  if (index >= params.size()) return Error(m + "the root signature has " + std::to_string(params.size()) + " parameters");
  if (params[index].type != D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
    return Error(m + "root parameter " + std::to_string(index) + " is not a root constants parameter");
  }
  // The sum is taken in 64 bits because it could wrap in 32: offset 4294967295 plus count 2 would
  // come out as 1 and pass the check.
  if (uint64_t{offset} + count > params[index].value_count) {
    return Error(m + "values " + std::to_string(offset) + ".." + std::to_string(uint64_t{offset} + count) +
                 " exceed the parameter's " + std::to_string(params[index].value_count) + " values");
  }
  if (count > 0 && values == nullptr) return Error(m + "pSrcData is null");
  RootArgument& a = arguments_[index];
  std::memcpy(a.constants.data() + offset, values, count * sizeof(uint32_t));
  // Flags are kept per value, so setting values 0 and 2 still leaves value 1 reported as missing
  // if the shader needs it.
  std::fill(a.constants_set.begin() + offset, a.constants_set.begin() + offset + count, true);
  a.set = true;
}

// Checks that everything the pipeline binds has been supplied, then copies the current state into
// a command. Later calls that change the list's state do not affect dispatches already recorded.
void CommandList::Dispatch(UINT x, UINT y, UINT z) {
  if (!Recording("Dispatch")) return;
  const std::string m = "Dispatch(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "): ";
  if (type_ == D3D12_COMMAND_LIST_TYPE_COPY) return Error(m + "copy command lists cannot dispatch");
  if (!pipeline_) return Error(m + "no pipeline state is set");
  if (!root_signature_) return Error(m + "no compute root signature is set");
  // Must pass before the loop below, which uses parameter indices from the pipeline's plan on
  // arguments laid out by the list's root signature.
  if (!pipeline_->root_signature()->SameAs(root_signature_.get())) {
    return Error(m + pipeline_->Label() + " was created with root signature" + Quote(pipeline_->root_signature()->Name()) +
                 ", which differs from the one set" + Quote(root_signature_->Name()));
  }
  constexpr UINT kMaxGroups = 65535;
  if (x > kMaxGroups || y > kMaxGroups || z > kMaxGroups) return Error(m + "group counts are limited to 65535");
  const auto& params = root_signature_->layout().parameters;
  for (const BindingPlan& p : pipeline_->plan()) {
    if (p.type == VK_DESCRIPTOR_TYPE_SAMPLER) continue;
    const RootArgument& a = arguments_[p.parameter];
    const std::string what = "shader register " + p.register_name + Quote(p.shader.name) + " (root parameter " +
                             std::to_string(p.parameter) + ")";
    if (params[p.parameter].type == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
      // Only the values the shader's block covers need to be set. The block size in bytes is
      // rounded up to whole values, so 18 bytes give (18 + 3) / 4 = 5, and the result is capped at
      // the number of values the parameter has.
      const size_t needed = std::min<size_t>((p.shader.block_size + 3) / 4, a.constants_set.size());
      if (!std::all_of(a.constants_set.begin(), a.constants_set.begin() + needed, [](bool b) { return b; })) {
        return Error(m + pipeline_->Label() + ": the root constants of " + what + " are not all set");
      }
    } else {
      if (!a.set) return Error(m + pipeline_->Label() + ": no descriptor table is bound for " + what);
      // Asked for only when a binding goes through a table, so a shader that uses root constants
      // alone runs without a heap. TranslateDispatch relies on this when it dereferences the
      // command's heap.
      if (!heap_) return Error(m + "no CBV_SRV_UAV descriptor heap is set (SetDescriptorHeaps)");
    }
  }
  // Comes after the checks, so an empty dispatch with missing arguments is still reported.
  if (x == 0 || y == 0 || z == 0) return;  // an empty dispatch does nothing
  DispatchCommand d;
  d.pipeline = pipeline_;
  d.heap = heap_;
  d.groups[0] = x;
  d.groups[1] = y;
  d.groups[2] = z;
  d.tables.resize(arguments_.size());
  d.constant_start.resize(arguments_.size());
  for (size_t i = 0; i < arguments_.size(); ++i) {
    d.tables[i] = arguments_[i].table;
    // The start index is taken before the values are appended. Parameters with 4, 0 and 2 values
    // give starts 0, 4 and 4 in a packed array of 6.
    d.constant_start[i] = static_cast<uint32_t>(d.constants.size());
    d.constants.insert(d.constants.end(), arguments_[i].constants.begin(), arguments_[i].constants.end());
  }
  commands_.push_back(std::move(d));
}

// Validates the barriers and then drops their contents. However many are passed, one call records
// one BarrierCommand, which becomes a barrier over all compute and transfer work. If one entry is
// invalid, nothing is recorded for the call.
void CommandList::ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
  if (!Recording("ResourceBarrier")) return;
  if (count == 0) return;
  if (barriers == nullptr) return Error("ResourceBarrier: pBarriers is null");
  for (UINT i = 0; i < count; ++i) {
    const D3D12_RESOURCE_BARRIER& b = barriers[i];
    const std::string m = "ResourceBarrier[" + std::to_string(i) + "]: ";
    switch (b.Type) {
      case D3D12_RESOURCE_BARRIER_TYPE_TRANSITION:
        if (b.Transition.pResource == nullptr) return Error(m + "a transition needs pResource");
        if (b.Transition.StateBefore == b.Transition.StateAfter) {
          return Error(m + "StateBefore and StateAfter are equal (" + std::to_string(b.Transition.StateBefore) + ")");
        }
        break;
      case D3D12_RESOURCE_BARRIER_TYPE_UAV:
      case D3D12_RESOURCE_BARRIER_TYPE_ALIASING:
        break;
      default:
        return Error(m + "unknown barrier type " + std::to_string(b.Type));
    }
  }
  commands_.push_back(BarrierCommand{});
}

void CommandList::CopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src, UINT64 src_offset,
                                   UINT64 bytes) {
  if (!Recording("CopyBufferRegion")) return;
  const std::string m = "CopyBufferRegion: ";
  if (dst == nullptr || src == nullptr) return Error(m + "pDstBuffer and pSrcBuffer are required");
  const auto& d = static_cast<Resource*>(dst)->core();
  const auto& s = static_cast<Resource*>(src)->core();
  if (!d->is_buffer() || !s->is_buffer()) return Error(m + "both resources must be buffers");
  if (d->heap == D3D12_HEAP_TYPE_UPLOAD) return Error(m + "the destination " + d->Label() + " is on the upload heap");
  if (s->heap == D3D12_HEAP_TYPE_READBACK) return Error(m + "the source " + s->Label() + " is on the readback heap");
  // Subtracting instead of adding keeps the test from overflowing for huge sizes. For a buffer of
  // 100 bytes and offset 96, 4 bytes remain, so a copy of 8 is refused; the first comparison keeps
  // the subtraction from going below zero.
  if (dst_offset > d->desc.Width || bytes > d->desc.Width - dst_offset) {
    return Error(m + "bytes " + std::to_string(dst_offset) + "+" + std::to_string(bytes) + " lie outside the destination " +
                 d->Label() + " of " + std::to_string(d->desc.Width) + " bytes");
  }
  if (src_offset > s->desc.Width || bytes > s->desc.Width - src_offset) {
    return Error(m + "bytes " + std::to_string(src_offset) + "+" + std::to_string(bytes) + " lie outside the source " +
                 s->Label() + " of " + std::to_string(s->desc.Width) + " bytes");
  }
  // Treats both regions as half-open, so touching regions are allowed: copying 16 bytes from
  // offset 16 to offset 0 passes because 16 < 16 is false. The sums cannot wrap, as both ranges
  // were just shown to fit their buffers.
  if (d == s && dst_offset < src_offset + bytes && src_offset < dst_offset + bytes) {
    return Error(m + "source and destination regions overlap in " + d->Label());
  }
  // Vulkan does not accept a copy region of size zero, so an empty copy is checked but not
  // recorded.
  if (bytes == 0) return;
  // The command holds its buffers weakly, so recording a copy does not keep them alive. Translate
  // checks again whether they still exist.
  commands_.push_back(CopyCommand{d, s, dst_offset, src_offset, bytes});
}

// Whether the query has been written is not tracked here but when the command is translated, so it
// follows execution order and not recording order.
void CommandList::EndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) {
  if (!Recording("EndQuery")) return;
  if (heap == nullptr) return Error("EndQuery: pQueryHeap is null");
  auto* qh = static_cast<QueryHeap*>(heap);
  if (type != D3D12_QUERY_TYPE_TIMESTAMP) return Error("EndQuery: only TIMESTAMP queries are supported");
  if (index >= qh->desc().Count) {
    return Error("EndQuery: index " + std::to_string(index) + " is outside the query heap of " +
                 std::to_string(qh->desc().Count));
  }
  commands_.push_back(TimestampCommand{Ref<QueryHeap>(qh), index});
}

// Each result takes 8 bytes, so count 3 at offset 16 needs a destination of at least 40 bytes.
// Whether the queries were ended is left to Translate, because another list may end them first.
void CommandList::ResolveQueryData(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT start, UINT count,
                                   ID3D12Resource* dst, UINT64 offset) {
  if (!Recording("ResolveQueryData")) return;
  const std::string m = "ResolveQueryData: ";
  if (heap == nullptr || dst == nullptr) return Error(m + "pQueryHeap and pDestinationBuffer are required");
  auto* qh = static_cast<QueryHeap*>(heap);
  const auto& d = static_cast<Resource*>(dst)->core();
  if (type != D3D12_QUERY_TYPE_TIMESTAMP) return Error(m + "only TIMESTAMP queries are supported");
  if (uint64_t{start} + count > qh->desc().Count) return Error(m + "queries lie outside the query heap");
  if (!d->is_buffer()) return Error(m + "the destination must be a buffer");
  if (offset % 8 != 0) return Error(m + "AlignedDestinationBufferOffset must be a multiple of 8");
  if (offset > d->desc.Width || uint64_t{count} * 8 > d->desc.Width - offset) {
    return Error(m + "the results lie outside the destination " + d->Label());
  }
  if (count == 0) return;
  commands_.push_back(ResolveCommand{Ref<QueryHeap>(qh), start, count, d, offset});
}

// --- queue --------------------------------------------------------------------------------------

CommandQueue::~CommandQueue() {
  VkDevice d = vk_->device;
  for (VkDescriptorPool p : descriptor_pools_) vkDestroyDescriptorPool(d, p, nullptr);
  if (constants_buffer_) vkDestroyBuffer(d, constants_buffer_, nullptr);
  if (constants_memory_) vkFreeMemory(d, constants_memory_, nullptr);
  if (fence_) vkDestroyFence(d, fence_, nullptr);
  if (pool_) vkDestroyCommandPool(d, pool_, nullptr);
}

// Must succeed before the queue executes anything. Returns an empty string on success and a
// message otherwise; handles created before a failure stay in the members for the destructor to
// release.
std::string CommandQueue::Initialize() {
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Needed because the same command buffer is reset on its own for every execution instead of
  // resetting the whole pool.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = vk_->queue_family;
  if (vkCreateCommandPool(vk_->device, &pool_info, nullptr, &pool_) != VK_SUCCESS) return "vkCreateCommandPool failed";
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(vk_->device, &alloc, &cb_) != VK_SUCCESS) return "vkAllocateCommandBuffers failed";
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (vkCreateFence(vk_->device, &fence_info, nullptr, &fence_) != VK_SUCCESS) return "vkCreateFence failed";
  if (!EnsureConstantSpace(64 * 1024)) return "allocating the root constants buffer failed";
  return {};
}

// Grows the buffer without keeping its contents, so it may be called only while no GPU work or
// recorded descriptor uses the old one. ExecuteCommandLists therefore calls it once, before it
// starts recording.
bool CommandQueue::EnsureConstantSpace(VkDeviceSize bytes) {
  if (bytes <= constants_capacity_) return true;
  // At least doubles the size to keep reallocations rare. From 65536 bytes, a request for 70000
  // yields 131072, while one for 200000 yields exactly 200000.
  const VkDeviceSize size = std::max<VkDeviceSize>(bytes, 2 * constants_capacity_);
  VkDevice d = vk_->device;
  if (constants_buffer_) vkDestroyBuffer(d, constants_buffer_, nullptr);
  if (constants_memory_) vkFreeMemory(d, constants_memory_, nullptr);
  constants_buffer_ = VK_NULL_HANDLE;
  constants_memory_ = VK_NULL_HANDLE;
  // With the capacity at zero, a failure further down makes the next non-empty request start
  // afresh, and that attempt first destroys whatever this one left behind.
  constants_capacity_ = 0;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (vkCreateBuffer(d, &info, nullptr, &constants_buffer_) != VK_SUCCESS) return false;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(d, constants_buffer_, &req);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  // Host-coherent memory lets TranslateDispatch write constants with a plain memcpy and no flush.
  // The mapping is kept for the life of the memory and ends when the memory is freed.
  alloc.memoryTypeIndex = vk_->FindMemoryType(
      req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
  if (alloc.memoryTypeIndex == UINT32_MAX || vkAllocateMemory(d, &alloc, nullptr, &constants_memory_) != VK_SUCCESS) {
    return false;
  }
  vkBindBufferMemory(d, constants_buffer_, constants_memory_, 0);
  void* mapped = nullptr;
  if (vkMapMemory(d, constants_memory_, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) return false;
  constants_mapped_ = static_cast<uint8_t*>(mapped);
  constants_capacity_ = size;
  return true;
}

// Takes sets from the current pool and moves on to the next when it is full, creating a new pool
// after the last one. Pools are kept across executions, so their number settles at what the
// largest one needed. Returns VK_NULL_HANDLE on failures other than a full pool.
VkDescriptorSet CommandQueue::AllocateSet(VkDescriptorSetLayout layout) {
  for (;;) {
    if (current_pool_ == descriptor_pools_.size()) {
      constexpr uint32_t kSets = 256;
      const VkDescriptorPoolSize sizes[] = {
          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSets * 2},      {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, kSets * 8},
          {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, kSets * 4}, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kSets * 4},
          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kSets * 4},        {VK_DESCRIPTOR_TYPE_SAMPLER, kSets * 2},
      };
      VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      info.maxSets = kSets;
      info.poolSizeCount = static_cast<uint32_t>(std::size(sizes));
      info.pPoolSizes = sizes;
      VkDescriptorPool pool;
      if (vkCreateDescriptorPool(vk_->device, &info, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
      descriptor_pools_.push_back(pool);
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = descriptor_pools_[current_pool_];
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    VkDescriptorSet set;
    VkResult r = vkAllocateDescriptorSets(vk_->device, &alloc, &set);
    if (r == VK_SUCCESS) return set;
    // These two results mean the pool has no room left, which another pool can cure. Other errors
    // would recur, so they end the search.
    if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) return VK_NULL_HANDLE;
    ++current_pool_;
  }
}

// Builds one descriptor set from the pipeline's plan and records the dispatch. Bindings are
// checked at this point because descriptors can be rewritten and resources released after
// recording. Vulkan commands are recorded only once everything has succeeded, so a skipped
// dispatch leaves nothing half bound in the command buffer.
void CommandQueue::TranslateDispatch(const std::string& where, const DispatchCommand& d) {
  PipelineState* pso = d.pipeline.get();
  const auto& plan = pso->plan();
  const auto& params = pso->root_signature()->layout().parameters;
  const VkDeviceSize align = vk_->properties.limits.minUniformBufferOffsetAlignment;
  const std::string m = where + " with " + pso->Label() + ": ";
  writes_.clear();
  buffer_infos_.clear();
  image_infos_.clear();
  texel_views_.clear();
  formats_.clear();
  // The writes hold pointers to elements of these three vectors, so they must not reallocate
  // during the loop. A binding adds at most one element to one of them, which makes the plan's
  // size enough.
  buffer_infos_.reserve(plan.size());
  image_infos_.reserve(plan.size());
  texel_views_.reserve(plan.size());
  const size_t flight_mark = in_flight_.size();
  for (const BindingPlan& p : plan) {
    if (p.type == VK_DESCRIPTOR_TYPE_SAMPLER) continue;
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = p.shader.binding;
    w.descriptorCount = 1;
    w.descriptorType = p.type;
    if (p.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
      const uint32_t count = params[p.parameter].value_count;
      const VkDeviceSize bytes = VkDeviceSize{count} * 4;
      // Copies the parameter's full set of values and not just those the shader reads. The
      // position is then moved to the next aligned offset, as Vulkan requires for uniform buffers:
      // 5 values take 20 bytes, and with an alignment of 256 the next slice starts 256 bytes
      // further on.
      std::memcpy(constants_mapped_ + constants_used_, d.constants.data() + d.constant_start[p.parameter], bytes);
      buffer_infos_.push_back({constants_buffer_, constants_used_, bytes});
      constants_used_ += AlignUp(bytes, align);
      w.pBufferInfo = &buffer_infos_.back();
      writes_.push_back(w);
      continue;
    }
    const std::string what = "shader register " + p.register_name + Quote(p.shader.name) + " (" +
                             BindingKindName(p.shader.kind) + ")";
    // Combines the table's start handle with the binding's offset inside the table. A table that
    // starts inside the heap can still run past its end, which shows up here as a negative slot.
    const int64_t slot = d.heap->SlotOfGpu(d.tables[p.parameter], p.table_offset);
    if (slot < 0) {
      return ReportError(m + what + ": descriptor " + std::to_string(p.table_offset) + " of the table at root parameter " +
                         std::to_string(p.parameter) + " lies outside descriptor heap" + Quote(d.heap->Name()) +
                         "; the dispatch is skipped");
    }
    const Descriptor desc = d.heap->ReadSlot(static_cast<size_t>(slot));
    const std::string at = "descriptor " + std::to_string(slot) + " of heap" + Quote(d.heap->Name());
    const ViewKind expected = ExpectedView(p.shader.kind);
    if (desc.kind != expected) {
      return ReportError(m + what + " is bound to " + at + ", which holds " + ViewKindName(desc.kind) + " instead of " +
                         ViewKindName(expected) + "; the dispatch is skipped");
    }
    // The descriptor does not keep its resource alive, so its Vulkan view may be used only if this
    // lock succeeds.
    std::shared_ptr<ResourceCore> core = desc.resource.lock();
    if (!core) return ReportError(m + what + ": the resource of " + at + " was released; the dispatch is skipped");
    const FormatInfo* f = FindFormat(desc.format);
    // The element type the shader declares must match the scalar type of the view's format; a
    // float image read as uint, for example, is refused.
    if (f == nullptr || f->scalar != static_cast<int>(p.shader.sampled_type)) {
      return ReportError(m + what + " reads " + ScalarName(p.shader.sampled_type) + " elements but " + at +
                         " has format " + FormatName(desc.format) + "; the dispatch is skipped");
    }
    if ((desc.kind == ViewKind::kBufferUav || desc.kind == ViewKind::kBufferSrv) && desc.element_count == 0) {
      return ReportError(m + what + ": the view in " + at + " has 0 elements; the dispatch is skipped");
    }
    // Holds the resource until the submission has finished, even if the application releases it
    // meanwhile. The move leaves core empty, so it must not be used below.
    in_flight_.push_back(std::move(core));
    if (p.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER || p.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
      // Collected in plan order for storage bindings only, and handed to Variant below to pick the
      // pipeline. Changing the order of the plan or skipping an entry would change which format
      // goes with which binding.
      formats_.push_back(f->spirv);
    }
    if (p.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER || p.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER) {
      texel_views_.push_back(desc.buffer_view);
      w.pTexelBufferView = &texel_views_.back();
    } else {
      image_infos_.push_back({VK_NULL_HANDLE, desc.image_view, VK_IMAGE_LAYOUT_GENERAL});
      w.pImageInfo = &image_infos_.back();
    }
    writes_.push_back(w);
  }
  std::string error;
  VkPipeline pipeline = pso->Variant(formats_, &error);
  if (!pipeline) {
    // Drops the resources this dispatch added, since it will not use them, and keeps those of
    // earlier commands.
    in_flight_.resize(flight_mark);
    return ReportError(m + error + "; the dispatch is skipped");
  }
  VkDescriptorSet set = AllocateSet(pso->set_layout());
  if (!set) return ReportError(m + "allocating a descriptor set failed; the dispatch is skipped");
  // The set is allocated last, so a dispatch that fails a check uses up none, and its handle has
  // to be filled into the writes afterwards.
  for (VkWriteDescriptorSet& w : writes_) w.dstSet = set;
  vkUpdateDescriptorSets(vk_->device, static_cast<uint32_t>(writes_.size()), writes_.data(), 0, nullptr);
  vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(cb_, VK_PIPELINE_BIND_POINT_COMPUTE, pso->pipeline_layout(), 0, 1, &set, 0, nullptr);
  vkCmdDispatch(cb_, d.groups[0], d.groups[1], d.groups[2]);
}

// Handles commands in recorded order. One that cannot run is reported and skipped, and the rest of
// the list still runs; its index is counted all the same, so messages give the position in the
// list.
void CommandQueue::Translate(const CommandList& list) {
  size_t index = 0;
  for (const Command& command : list.commands()) {
    const std::string where = "ExecuteCommandLists: command " + std::to_string(index++) + " of " + list.Label();
    if (const auto* d = std::get_if<DispatchCommand>(&command)) {
      TranslateDispatch(where + " (Dispatch)", *d);
    } else if (std::holds_alternative<BarrierCommand>(command)) {
      GlobalBarrier(cb_, kWorkStages, kWorkAccess, kWorkStages, kWorkAccess);
    } else if (const auto* c = std::get_if<CopyCommand>(&command)) {
      auto dst = c->dst.lock();
      auto src = c->src.lock();
      if (!dst || !src) {
        ReportError(where + " (CopyBufferRegion): a buffer was released before execution; the copy is skipped");
        continue;
      }
      VkBufferCopy region{c->src_offset, c->dst_offset, c->bytes};
      vkCmdCopyBuffer(cb_, src->buffer, dst->buffer, 1, &region);
      in_flight_.push_back(std::move(dst));
      in_flight_.push_back(std::move(src));
    } else if (const auto* t = std::get_if<TimestampCommand>(&command)) {
      // Vulkan requires a query to be reset before it is written again, so a second timestamp at
      // the same index replaces the first.
      vkCmdResetQueryPool(cb_, t->heap->pool(), t->index, 1);
      vkCmdWriteTimestamp(cb_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, t->heap->pool(), t->index);
      // Marked while translating, so a resolve later in this list or in a later one finds the
      // query written.
      t->heap->MarkWritten(t->index);
    } else if (const auto* r = std::get_if<ResolveCommand>(&command)) {
      auto dst = r->dst.lock();
      if (!dst) {
        ReportError(where + " (ResolveQueryData): the destination was released; the resolve is skipped");
        continue;
      }
      // Copying with the wait flag needs queries that do get written, so a range with even one
      // query that was never ended is skipped as a whole.
      bool written = true;
      for (uint32_t i = r->start; i < r->start + r->count; ++i) written = written && r->heap->Written(i);
      if (!written) {
        ReportError(where + " (ResolveQueryData): a query in " + std::to_string(r->start) + ".." +
                    std::to_string(r->start + r->count) + " was never ended; the resolve is skipped");
        continue;
      }
      // Orders the copy of results after earlier work that may touch the same destination buffer.
      GlobalBarrier(cb_, kWorkStages, kWorkAccess, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
      // The stride of 8 packs the 64-bit results without gaps, matching the size check made in
      // ResolveQueryData.
      vkCmdCopyQueryPoolResults(cb_, r->heap->pool(), r->start, r->count, dst->buffer, r->offset, 8,
                                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
      in_flight_.push_back(std::move(dst));
    }
  }
}

// Picks the lists that can run, sizes the constants buffer for them, records everything into one
// command buffer and blocks until the GPU is done. A bad list is reported and left out without
// stopping the others. The lists must stay alive and unchanged until this returns, as they are
// held by plain pointers.
void CommandQueue::ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) {
  if (count > 0 && lists == nullptr) return ReportError("ExecuteCommandLists: ppCommandLists is null");
  // Held through the wait as well, because the command buffer, fence, pools and scratch vectors
  // are shared by all executions on this queue.
  std::lock_guard lock(mutex_);
  std::vector<const CommandList*> runnable;
  VkDeviceSize constant_bytes = 0;
  const VkDeviceSize align = vk_->properties.limits.minUniformBufferOffsetAlignment;
  for (UINT i = 0; i < count; ++i) {
    // Goes down through the graphics list interface, step by step, to the concrete class. A null
    // pointer remains null, so the test below still works.
    auto* list = static_cast<CommandList*>(static_cast<ID3D12GraphicsCommandList*>(lists[i]));
    if (list == nullptr) {
      ReportError("ExecuteCommandLists: list " + std::to_string(i) + " is null");
      continue;
    }
    if (!list->closed()) {
      ReportError("ExecuteCommandLists: " + list->Label() + " is not closed; it is skipped");
      continue;
    }
    if (list->GetType() != desc_.Type) {
      ReportError("ExecuteCommandLists: " + list->Label() + " of type " + std::to_string(list->GetType()) +
                  " cannot run on a queue of type " + std::to_string(desc_.Type) + "; it is skipped");
      continue;
    }
    for (const Command& c : list->commands()) {
      if (const auto* d = std::get_if<DispatchCommand>(&c)) {
        // An upper estimate of the aligned slices, allowing one extra alignment step per root
        // parameter. With an alignment of 64, parameters of 3 and 5 values fill 64 + 64 = 128
        // bytes, and the estimate is 64 + 64 * 2 = 192.
        constant_bytes += AlignUp(d->constants.size() * 4, align) + align * d->constant_start.size();
      }
    }
    runnable.push_back(list);
  }
  if (runnable.empty()) return;
  if (!EnsureConstantSpace(constant_bytes)) return ReportError("ExecuteCommandLists: out of memory for root constants");
  // Returns all sets of the previous execution at once. This is allowed because that execution was
  // waited for, so the GPU no longer reads them.
  for (VkDescriptorPool p : descriptor_pools_) vkResetDescriptorPool(vk_->device, p, 0);
  current_pool_ = 0;
  constants_used_ = 0;

  vkResetCommandBuffer(cb_, 0);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb_, &begin);
  // Makes data the CPU wrote before the submission, such as upload buffers and root constants,
  // visible to the first commands.
  GlobalBarrier(cb_, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_WRITE_BIT, kWorkStages, kWorkAccess);
  for (const CommandList* list : runnable) {
    Translate(*list);
    // Work of one list is complete before the next starts, as between D3D12 command lists.
    GlobalBarrier(cb_, kWorkStages, kWorkAccess, kWorkStages, kWorkAccess);
  }
  // Makes GPU results visible to the CPU, so readback memory can be read once this method returns.
  GlobalBarrier(cb_, kWorkStages, kWorkAccess, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  vkEndCommandBuffer(cb_);
  VkResult r = vk_->SubmitAndWait(cb_, fence_);
  // The wait is over, so resources released by the application in the meantime may now be
  // destroyed.
  in_flight_.clear();
  if (r != VK_SUCCESS) ReportError("ExecuteCommandLists: the Vulkan submission failed (" + std::to_string(r) + ")");
}

HRESULT CommandQueue::Signal(ID3D12Fence* fence, UINT64 value) {
  HRESULT injected;
  if (FaultFires("ID3D12CommandQueue::Signal", &injected)) return injected;
  if (fence == nullptr) return Invalid(E_INVALIDARG, "ID3D12CommandQueue::Signal: pFence is null");
  // Work runs to completion inside ExecuteCommandLists, so the signal is immediate.
  return fence->Signal(value);
}

// Succeeds only if the fence has already reached the value, since there is no later point at which
// a pending wait could be resolved. With the fence at 3, waiting for 3 returns S_OK and waiting
// for 5 returns E_FAIL.
HRESULT CommandQueue::Wait(ID3D12Fence* fence, UINT64 value) {
  if (fence == nullptr) return Invalid(E_INVALIDARG, "ID3D12CommandQueue::Wait: pFence is null");
  if (fence->GetCompletedValue() >= value) return S_OK;
  return Invalid(E_FAIL, "ID3D12CommandQueue::Wait: the fence is at " + std::to_string(fence->GetCompletedValue()) +
                         ", below " + std::to_string(value) + ", and the stand-in's queues cannot wait on the GPU");
}

// Converts Vulkan's nanoseconds per tick into ticks per second, adding 0.5 so that the cast rounds
// to nearest. A period of 1.5 ns gives 666666666.67, which becomes 666666667.
HRESULT CommandQueue::GetTimestampFrequency(UINT64* frequency) {
  if (frequency == nullptr) return Invalid(E_INVALIDARG, "GetTimestampFrequency: pFrequency is null");
  *frequency = static_cast<UINT64>(1e9 / vk_->properties.limits.timestampPeriod + 0.5);
  return S_OK;
}

}  // namespace qvx::taau::standin::details
