#include "tools/bench/probe.h"

#include <algorithm>
#include <map>
#include <string>

#include "bench_probe_bases.h"
#include "host/operator_calls.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace {

// Methods of the wrappers' generated bases that were called; the probe fails when any was.
std::vector<std::string>* g_unforwarded = nullptr;

}  // namespace

// Stores the name instead of throwing, so the operator's call returns normally and ProbeOperator
// raises the error afterwards. Outside a probe the pointer is null and the call is dropped.
void RecordUnforwarded(const char* interface_name, const char* method_name) {
  if (g_unforwarded != nullptr) g_unforwarded->push_back(std::string(interface_name) + "::" + method_name);
}

namespace {

// Bytes per texel or element. An unlisted format throws, so a byte total is never silently too
// small.
uint32_t FormatBytes(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_R16_FLOAT:
      return 2;
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R32_UINT:
    case DXGI_FORMAT_R32_SINT:
    case DXGI_FORMAT_R32_TYPELESS:
      return 4;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return 8;
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      return 16;
    default:
      throw ToolError("bench: a view has format " + std::to_string(format) + ", whose size the bench does not know");
  }
}

// A buffer view's bytes: structured by its stride, typed by its format.
template <typename BufferView>
uint64_t BufferBytes(const BufferView& view, DXGI_FORMAT format) {
  // The 64-bit factor widens the product: 2^30 elements of 4 bytes would wrap to 0 in 32 bits. A
  // nonzero stride skips FormatBytes, so a structured view with an unknown format doesn't throw.
  return view.NumElements * uint64_t{view.StructureByteStride ? view.StructureByteStride : FormatBytes(format)};
}

// Counts a single mip of a single slice, tightly packed, without the row padding or alignment of
// the real allocation.
uint64_t TextureBytes(ID3D12Resource* resource, DXGI_FORMAT view_format, uint32_t mip) {
  const D3D12_RESOURCE_DESC desc = resource->GetDesc();
  // A view with an unknown format takes the format of its resource.
  const DXGI_FORMAT format = view_format == DXGI_FORMAT_UNKNOWN ? desc.Format : view_format;
  // Each mip halves the size but never goes below one texel: a width of 1920 at mip 1 gives 960,
  // and a width of 4 at mip 3 shifts to 0 and is raised to 1.
  const uint64_t width = std::max<uint64_t>(desc.Width >> mip, 1);
  const uint64_t height = std::max<uint64_t>(desc.Height >> mip, 1);
  return width * height * FormatBytes(format);
}

// Passes create and prepare through to the host's device and notes what the operator makes:
// each pipeline state's bytecode and each view written into a descriptor slot. Lives on the
// stack of ProbeOperator, so its reference count never frees it.
class ObservingDevice : public ID3D12DeviceNotImpl {
 public:
  // The device is borrowed and must outlive this object.
  explicit ObservingDevice(ID3D12Device* device) : device_(device) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Newer device interfaces are refused, so the operator can't get one here and create objects
    // unseen. No reference is added, because the counts below are constant.
    if (riid == __uuidof(ID3D12Device) || riid == __uuidof(IUnknown)) {
      *object = static_cast<ID3D12Device*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS flags,
                                                    const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES state,
                                                    const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                    void** resource) override {
    return device_->CreateCommittedResource(heap, flags, desc, state, clear, riid, resource);
  }
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT node_mask, const void* blob, SIZE_T size, REFIID riid,
                                                void** root_signature) override {
    return device_->CreateRootSignature(node_mask, blob, size, riid, root_signature);
  }
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                                       void** pipeline_state) override {
    const HRESULT hr = device_->CreateComputePipelineState(desc, riid, pipeline_state);
    // The null checks matter even on success: Direct3D 12 answers S_FALSE, which passes SUCCEEDED,
    // when a caller only validates and passes no output pointer.
    if (SUCCEEDED(hr) && desc != nullptr && pipeline_state != nullptr && *pipeline_state != nullptr) {
      const auto* code = static_cast<const uint8_t*>(desc->CS.pShaderBytecode);
      // The pipeline is known by its ID3D12PipelineState pointer, which is what the list sees.
      IUnknown* object = static_cast<IUnknown*>(*pipeline_state);
      ID3D12PipelineState* state = nullptr;
      if (SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(&state)))) {
        // Copied, because the description's memory belongs to the caller and may go away after
        // this call.
        bytecode[state].assign(code, code + desc->CS.BytecodeLength);
        // Drops the reference QueryInterface added. The map key is only compared and keeps nothing
        // alive.
        state->Release();
      }
    }
    return hr;
  }
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE handle) override {
    device_->CreateUnorderedAccessView(resource, counter, desc, handle);
    // Without a resource and a description no size is worked out and nothing is noted.
    if (resource == nullptr || desc == nullptr) return;
    if (desc->ViewDimension == D3D12_UAV_DIMENSION_BUFFER) {
      // Keyed by handle, so a later write to the same slot replaces the earlier view, as it does
      // in the heap.
      views[handle.ptr] = {ViewKind::kBufferUav, BufferBytes(desc->Buffer, desc->Format)};
    } else if (desc->ViewDimension == D3D12_UAV_DIMENSION_TEXTURE2D) {
      views[handle.ptr] = {ViewKind::kTextureUav, TextureBytes(resource, desc->Format, desc->Texture2D.MipSlice)};
    }
  }
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE handle) override {
    device_->CreateShaderResourceView(resource, desc, handle);
    if (resource == nullptr || desc == nullptr) return;
    // A texture sampled at level 0 reads its most detailed mip only.
    if (desc->ViewDimension == D3D12_SRV_DIMENSION_TEXTURE2D) {
      views[handle.ptr] = {ViewKind::kTextureSrv,
                           TextureBytes(resource, desc->Format, desc->Texture2D.MostDetailedMip)};
    } else if (desc->ViewDimension == D3D12_SRV_DIMENSION_BUFFER) {
      views[handle.ptr] = {ViewKind::kBufferSrv, BufferBytes(desc->Buffer, desc->Format)};
    }
  }

  std::map<const ID3D12PipelineState*, std::vector<uint8_t>> bytecode;
  std::map<SIZE_T, ProbedView> views;  // by CPU descriptor handle

 private:
  ID3D12Device* device_;
};

// Keeps the compute state the operator sets and turns each Dispatch into a ProbedKernel (views
// still to be filled in); records nothing on a real list.
class ObservingList : public ID3D12GraphicsCommandListNotImpl {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature* root_signature) override {
    // Root arguments belong to a root signature, so setting one starts again with no constants or
    // tables. The pipeline state is kept.
    root_signature_ = root_signature;
    constants_.clear();
    tables_.clear();
  }
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState* pipeline_state) override {
    pipeline_state_ = pipeline_state;
  }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT index, UINT count, const void* data, UINT offset) override {
    const auto* values = static_cast<const uint32_t*>(data);
    // The values are copied because the caller's array need only last for this call. Entries are
    // appended, not merged, so replaying them in order lets a later write to the same offset win.
    constants_.push_back({index, offset, std::vector<uint32_t>(values, values + count)});
  }
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE handle) override {
    tables_[index] = handle.ptr;
  }
  void STDMETHODCALLTYPE Dispatch(UINT x, UINT y, UINT z) override {
    // Takes a snapshot and leaves the current state in place, since a command list carries its
    // bindings over to the next dispatch.
    Recorded& d = dispatches.emplace_back();
    d.kernel.root_signature = Retain(root_signature_);
    d.kernel.pipeline_state = Retain(pipeline_state_);
    d.kernel.constants = constants_;
    d.kernel.groups[0] = x;
    d.kernel.groups[1] = y;
    d.kernel.groups[2] = z;
    d.tables = tables_;
  }

  struct Recorded {
    ProbedKernel kernel;
    std::map<UINT, UINT64> tables;  // root parameter -> GPU handle
  };
  std::vector<Recorded> dispatches;

 private:
  template <typename T>
  static ComPtr<T> Retain(T* object) {
    // The ComPtr is filled through its address, which adds no reference, so AddRef is called by
    // hand to match its later Release. This keeps the objects usable after the operator instance
    // is destroyed.
    ComPtr<T> held;
    if (object != nullptr) {
      object->AddRef();
      *held.ReleaseAndGetAddressOf() = object;
    }
    return held;
  }

  ID3D12RootSignature* root_signature_ = nullptr;
  ID3D12PipelineState* pipeline_state_ = nullptr;
  std::vector<ProbedConstants> constants_;
  std::map<UINT, UINT64> tables_;
};

// Handed to the operator as its barrier callback. Nothing recorded here executes, so there is
// nothing to synchronize, and the kernels hold no trace of the barriers requested.
void NoBarrier(void*, ID3D12GraphicsCommandList*) {}

void ThrowIfReported(std::string_view op, const CallLog& log) {
  if (!log.ok()) throw ToolError("bench probe: " + log.Describe(op));
}

}  // namespace

// Adds up the bound views, so a view bound at two root parameters counts twice. Constants aren't
// included.
uint64_t ProbedKernel::bytes() const {
  uint64_t sum = 0;
  for (const ProbedTable& t : tables) sum += t.view.bytes;
  return sum;
}

// The root signature goes first because the constants and tables are bound against it.
// `descriptors` is indexed by the position ProbeOperator gave each slot, and the caller must
// already have set the descriptor heap holding them.
void ProbedKernel::Record(ID3D12GraphicsCommandList* list, const D3D12_GPU_DESCRIPTOR_HANDLE* descriptors) const {
  list->SetComputeRootSignature(root_signature.Get());
  list->SetPipelineState(pipeline_state.Get());
  for (const ProbedConstants& c : constants) {
    list->SetComputeRoot32BitConstants(c.parameter, static_cast<UINT>(c.values.size()), c.values.data(), c.offset);
  }
  for (const ProbedTable& t : tables) list->SetComputeRootDescriptorTable(t.parameter, descriptors[t.descriptor]);
  list->Dispatch(groups[0], groups[1], groups[2]);
}

uint64_t ProbedOperator::bytes() const {
  uint64_t sum = 0;
  for (const ProbedKernel& k : kernels) sum += k.bytes();
  return sum;
}

// Infers how many outputs one thread covers along an axis from the group count. With extent 1920
// and local size 8, 120 groups give 2 (960 threads) and 480 groups give 0.5 (3840 threads).
// `local` must not be zero.
double OutputsPerThreadAlong(uint32_t extent, uint32_t groups, uint32_t local) {
  constexpr uint32_t kLargest = 16;
  auto groups_for = [local](uint64_t threads) { return (threads + local - 1) / local; };
  // The smallest factor wins when rounding lets several fit: extent 8 in one group of 8 gives 1,
  // though 2 to 16 would match too.
  for (uint32_t k = 1; k <= kLargest; ++k) {
    if (groups_for((uint64_t{extent} + k - 1) / k) == groups) return k;
  }
  for (uint32_t k = 2; k <= kLargest; ++k) {
    if (groups_for(uint64_t{extent} * k) == groups) return 1.0 / k;
  }
  // No whole ratio fits, so the plain average is returned: 1920 outputs over 100 groups of 8 give
  // 2.4.
  return static_cast<double>(extent) / (static_cast<double>(groups) * local);
}

ProbedOperator ProbeOperator(Host& host, std::string_view op, const std::vector<TensorValue>& inputs) {
  std::vector<std::string> unforwarded;
  // `restore` is declared after the vector and so destroyed before it, which means the global
  // never points at a dead vector, even when an exception leaves the function.
  g_unforwarded = &unforwarded;
  struct Restore {
    ~Restore() { g_unforwarded = nullptr; }
  } restore;

  Device& device = host.device();
  // Declared before `instance`, so it is still alive when the operator's Destroy runs.
  ObservingDevice observing(device.device());
  const OperatorCalls calls(host.Op(op));
  std::vector<TensorInfo> infos;
  std::vector<Tensor> input_tensors;
  std::vector<ID3D12Resource*> input_resources;
  for (const TensorValue& v : inputs) {
    infos.push_back(v.info);
    input_tensors.push_back(host.MakeTensor(v));
    input_resources.push_back(input_tensors.back().resource());
  }

  CreateResult created = calls.Create(infos, &observing);
  // Destroys the instance and frees its slots on every way out.
  struct Instance {
    const OperatorCalls& calls;
    SlotAllocator& slots;
    void* handle;
    std::vector<SlotRange> ranges;
    ~Instance() {
      // The instance goes before its slots are freed, so they can't be handed out again while it
      // still exists.
      if (handle != nullptr) calls.Destroy(handle);
      for (const SlotRange& r : ranges) slots.Free(r);
    }
  } instance{calls, device.descriptor_slots(), created.instance, {}};
  // Checked only after `instance` has taken the handle, so an instance returned along with an
  // error is still destroyed. The slot ranges below follow the same order.
  ThrowIfReported(op, created);
  if (created.outputs.empty()) throw ToolError("bench probe: " + std::string(op) + " declared no outputs");

  std::vector<Tensor> output_tensors;
  std::vector<ID3D12Resource*> output_resources;
  for (const TensorInfo& info : created.outputs) {
    output_tensors.emplace_back(device, info);
    output_resources.push_back(output_tensors.back().resource());
  }
  PrepareResult prepared = calls.Prepare(instance.handle, infos, input_resources, created.outputs, output_resources,
                                         &observing, device.descriptor_slots());
  instance.ranges = prepared.slots;
  ThrowIfReported(op, prepared);

  ObservingList list;
  DispatchResult dispatched = calls.Dispatch(instance.handle, prepared.gpu_descriptors, &list, &NoBarrier);
  ThrowIfReported(op, dispatched);
  // Checked once all three operator calls are done, since any of them may have reached an
  // unhandled method. The error names the first.
  if (!unforwarded.empty()) {
    throw ToolError("bench probe: " + std::string(op) + " called " + unforwarded.front() +
                    ", which the probe does not pass on");
  }

  // A table's GPU handle names a slot; the view was written through the slot's CPU handle.
  std::map<UINT64, std::pair<size_t, SIZE_T>> slot_of_gpu;  // -> descriptor index, CPU handle
  // Runs on across the ranges: ranges starting at 10 with two slots and at 20 with one give slots
  // 10, 11 and 20 the indices 0, 1 and 2.
  size_t descriptor = 0;
  for (const SlotRange& r : prepared.slots) {
    for (uint32_t s = r.first; s < r.first + r.count; ++s, ++descriptor) {
      slot_of_gpu[device.descriptor_slots().Gpu(s).ptr] = {descriptor, device.descriptor_slots().Cpu(s).ptr};
    }
  }
  ProbedOperator result;
  const TensorInfo& output = created.outputs.front();
  // The size comes from the first output, whose dimensions 2 and 3 are read as height and width,
  // so it needs at least four dimensions.
  result.output_height = output.dims[2];
  result.output_width = output.dims[3];
  for (ObservingList::Recorded& d : list.dispatches) {
    ProbedKernel& k = d.kernel;
    const auto code = observing.bytecode.find(k.pipeline_state.Get());
    if (code == observing.bytecode.end()) {
      throw ToolError("bench probe: " + std::string(op) + " dispatched a pipeline state it did not create");
    }
    k.bytecode = code->second;
    // Each table is resolved through the slot its handle points at and yields one view.
    for (const auto& [index, gpu] : d.tables) {
      const auto slot = slot_of_gpu.find(gpu);
      // An unknown handle also becomes the views' end, so both failures reach the same error.
      const auto view = slot == slot_of_gpu.end() ? observing.views.end() : observing.views.find(slot->second.second);
      if (view == observing.views.end()) {
        throw ToolError("bench probe: " + std::string(op) + " bound a table at root parameter " +
                        std::to_string(index) + " whose view it did not write");
      }
      k.tables.push_back({index, slot->second.first, view->second});
    }
    result.kernels.push_back(std::move(k));
  }
  if (result.kernels.empty()) throw ToolError("bench probe: " + std::string(op) + " recorded no dispatch");
  return result;
}

}  // namespace qvx::taau::host
