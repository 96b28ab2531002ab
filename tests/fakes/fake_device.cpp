/*
 * Stands in for a D3D12 device: each create call is logged, recorded with its arguments, given a
 * result and, on success, answered with a fake object. The three creation methods share one path:
 * record first, take the scripted result from NextResult, then check the arguments, then create.
 * FailNext has to be called before the call it should affect. The device owns what it creates, so
 * objects stay readable after their last Release but not after the device is gone.
 */
#include "fakes/fake_device.h"

#include <gtest/gtest.h>

namespace qvx::taau::fakes {

void ReportNotImplemented(const char* interface_name, const char* method_name) {
  // ADD_FAILURE marks the test as failed without leaving the function, so the code under test runs
  // on after the report.
  ADD_FAILURE() << "fake: " << interface_name << "::" << method_name << " is not implemented";
}

// D3D12 describes a buffer by its width in bytes and requires the remaining fields to be as set
// here: height, depth, mips and samples of 1, no format and row-major layout.
D3D12_RESOURCE_DESC BufferDesc(uint64_t bytes) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = bytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  return desc;
}

D3D12_RESOURCE_DESC Texture2DDesc(uint32_t width, uint32_t height, DXGI_FORMAT format) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  return desc;
}

// The log is a member of the device itself, and created objects keep a pointer to it too, so they
// must not log after the device is destroyed.
FakeDevice::FakeDevice() { AttachLog(&log, "device"); }

FakeDevice::~FakeDevice() = default;

void FakeDevice::FailNext(DeviceCall call, HRESULT hr, uint32_t skip) {
  const auto index = static_cast<size_t>(call);
  // Stored as an absolute 0-based call index. After two calls, a skip of 1 stores 3: the next call
  // has index 2 and succeeds, the one after it fails.
  failures_[index].push_back({call_counts_[index] + skip, hr});
}

HRESULT FakeDevice::NextResult(DeviceCall call) {
  const auto index = static_cast<size_t>(call);
  const uint32_t call_index = call_counts_[index]++;
  // Entries are not removed once hit; the counter only moves forward, so each matches a single
  // call. If two entries name the same index, the one added first wins.
  for (const Failure& failure : failures_[index]) {
    if (failure.call_index == call_index) return failure.hr;
  }
  return S_OK;
}

HRESULT FakeDevice::CreateRootSignature(UINT node_mask, const void* blob, SIZE_T size, REFIID riid,
                                        void** object) {
  Log("CreateRootSignature");
  // The record is added before the outcome is known, so failed calls appear in the list too. The
  // reference stays valid because nothing else is added to this vector during the call.
  RootSignatureCall& call = root_signature_calls.emplace_back();
  call.node_mask = node_mask;
  call.blob = blob;
  call.size = size;
  if (blob != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(blob);
    // Copied because the caller may free its blob right after the call; the recorded pointer is
    // then good only for comparison.
    call.bytes.assign(bytes, bytes + size);
  }
  call.riid = riid;
  call.created = nullptr;
  call.result = NextResult(DeviceCall::kCreateRootSignature);
  // A scripted failure takes precedence: the argument checks apply only while the result is still
  // S_OK. A call they reject has already been counted by NextResult.
  if (call.result == S_OK && riid != __uuidof(ID3D12RootSignature)) call.result = E_NOINTERFACE;
  if (object == nullptr && call.result == S_OK) call.result = E_POINTER;
  if (call.result != S_OK) {
    if (object != nullptr) *object = nullptr;
    return call.result;
  }
  auto& created = root_signatures.emplace_back(std::make_unique<FakeRootSignature>());
  // Numbered from 1 by objects created, not by calls: if the first call fails, the second call's
  // object is still "root signature 1".
  created->AttachLog(&log, "root signature " + std::to_string(root_signatures.size()));
  created->blob = call.bytes;
  // The vector holds unique_ptrs, so this raw pointer stays valid when the vector grows. No AddRef
  // is needed, as the fake's initial reference is the caller's.
  call.created = created.get();
  *object = static_cast<ID3D12RootSignature*>(created.get());
  return S_OK;
}

HRESULT FakeDevice::CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                               REFIID riid, void** object) {
  Log("CreateComputePipelineState");
  PipelineStateCall& call = pipeline_state_calls.emplace_back();
  // A shallow copy: pointers inside the description still refer to the caller's memory, so read
  // the shader from the bytecode copy. A null desc is recorded as all zeros and gives E_POINTER
  // below.
  call.desc = desc != nullptr ? *desc : D3D12_COMPUTE_PIPELINE_STATE_DESC{};
  if (desc != nullptr && desc->CS.pShaderBytecode != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(desc->CS.pShaderBytecode);
    call.bytecode.assign(bytes, bytes + desc->CS.BytecodeLength);
  }
  call.riid = riid;
  call.created = nullptr;
  call.result = NextResult(DeviceCall::kCreateComputePipelineState);
  if (call.result == S_OK && riid != __uuidof(ID3D12PipelineState)) call.result = E_NOINTERFACE;
  if ((object == nullptr || desc == nullptr) && call.result == S_OK) call.result = E_POINTER;
  if (call.result != S_OK) {
    if (object != nullptr) *object = nullptr;
    return call.result;
  }
  auto& created = pipeline_states.emplace_back(std::make_unique<FakePipelineState>());
  created->AttachLog(&log, "pipeline state " + std::to_string(pipeline_states.size()));
  created->desc = call.desc;
  created->bytecode = call.bytecode;
  call.created = created.get();
  *object = static_cast<ID3D12PipelineState*>(created.get());
  return S_OK;
}

HRESULT FakeDevice::CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS heap_flags,
                                            const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES state,
                                            const D3D12_CLEAR_VALUE* clear_value, REFIID riid,
                                            void** object) {
  Log("CreateCommittedResource");
  CommittedResourceCall& call = committed_resource_calls.emplace_back();
  call.heap = heap != nullptr ? *heap : D3D12_HEAP_PROPERTIES{};
  call.heap_flags = heap_flags;
  call.desc = desc != nullptr ? *desc : D3D12_RESOURCE_DESC{};
  call.state = state;
  call.has_clear_value = clear_value != nullptr;
  call.clear_value = clear_value != nullptr ? *clear_value : D3D12_CLEAR_VALUE{};
  call.riid = riid;
  call.created = nullptr;
  call.result = NextResult(DeviceCall::kCreateCommittedResource);
  if (call.result == S_OK && riid != __uuidof(ID3D12Resource)) call.result = E_NOINTERFACE;
  // The object pointer is not checked here because null is a valid request to only validate. Such
  // a call returns S_FALSE, while its record keeps S_OK and a null created pointer.
  if ((heap == nullptr || desc == nullptr) && call.result == S_OK) call.result = E_INVALIDARG;
  if (call.result != S_OK) {
    if (object != nullptr) *object = nullptr;
    return call.result;
  }
  // D3D12 allows a null object pointer to only check that the resource could be created.
  if (object == nullptr) return S_FALSE;
  // Dereferencing desc relies on the check above, which has already turned a null one into
  // E_INVALIDARG.
  auto& created = resources.emplace_back(std::make_unique<FakeResource>(*desc));
  created->AttachLog(&log, "resource " + std::to_string(resources.size()));
  call.created = created.get();
  *object = static_cast<ID3D12Resource*>(created.get());
  return S_OK;
}

void FakeDevice::CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  Log("CreateShaderResourceView");
  ViewCall& call = view_calls.emplace_back();
  call.kind = ViewCall::Kind::kSrv;
  call.resource = resource;
  call.counter = nullptr;
  // Tells a null desc apart from one that was passed but zeroed, since both leave the same bytes
  // in the record.
  call.has_desc = desc != nullptr;
  call.srv = desc != nullptr ? *desc : D3D12_SHADER_RESOURCE_VIEW_DESC{};
  call.uav = {};
  call.handle = handle;
}

void FakeDevice::CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                           const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                           D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  Log("CreateUnorderedAccessView");
  ViewCall& call = view_calls.emplace_back();
  call.kind = ViewCall::Kind::kUav;
  call.resource = resource;
  call.counter = counter;
  call.has_desc = desc != nullptr;
  // One record type serves both kinds of view, so the description that does not apply is zeroed.
  call.srv = {};
  call.uav = desc != nullptr ? *desc : D3D12_UNORDERED_ACCESS_VIEW_DESC{};
  call.handle = handle;
}

std::vector<std::string> FakeDevice::LiveObjects() const {
  std::vector<std::string> live;
  // Generic because the three vectors hold different types. The result is grouped by type, not by
  // creation order; an object still held once reads "resource 1 (1)".
  auto collect = [&live](const auto& objects) {
    for (const auto& object : objects) {
      if (object->refs() != 0) live.push_back(object->label() + " (" + std::to_string(object->refs()) + ")");
    }
  };
  collect(root_signatures);
  collect(pipeline_states);
  collect(resources);
  return live;
}

}  // namespace qvx::taau::fakes
