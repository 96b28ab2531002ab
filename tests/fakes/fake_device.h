// Recording fakes of the D3D12 device and of the objects it creates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_com.h"

namespace qvx::taau::fakes {

// Descriptions of the resources tests hand to the code under test.
D3D12_RESOURCE_DESC BufferDesc(uint64_t bytes);
D3D12_RESOURCE_DESC Texture2DDesc(uint32_t width, uint32_t height, DXGI_FORMAT format);

class FakeResource : public NamedComObject<ID3D12Resource> {
 public:
  explicit FakeResource(const D3D12_RESOURCE_DESC& desc = BufferDesc(256)) : desc(desc) {}
  D3D12_RESOURCE_DESC STDMETHODCALLTYPE GetDesc() override {
    ++get_desc_calls;
    return desc;
  }

  D3D12_RESOURCE_DESC desc;
  int get_desc_calls = 0;
};

class FakeRootSignature : public NamedComObject<ID3D12RootSignature> {
 public:
  std::vector<uint8_t> blob;  // the serialised description it was created from
};

class FakePipelineState : public NamedComObject<ID3D12PipelineState> {
 public:
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};  // pointers as passed; CS bytes copied below
  std::vector<uint8_t> bytecode;
};

// The device calls that can be made to fail.
enum class DeviceCall { kCreateRootSignature, kCreateComputePipelineState, kCreateCommittedResource };
inline constexpr size_t kDeviceCallCount = 3;

struct RootSignatureCall {
  UINT node_mask;
  const void* blob;  // the pointer passed
  SIZE_T size;
  std::vector<uint8_t> bytes;  // copied at the call
  IID riid;
  HRESULT result;
  FakeRootSignature* created;  // null when the call failed
};

struct PipelineStateCall {
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc;
  std::vector<uint8_t> bytecode;  // copied at the call
  IID riid;
  HRESULT result;
  FakePipelineState* created;
};

struct CommittedResourceCall {
  D3D12_HEAP_PROPERTIES heap;
  D3D12_HEAP_FLAGS heap_flags;
  D3D12_RESOURCE_DESC desc;
  D3D12_RESOURCE_STATES state;
  bool has_clear_value;
  D3D12_CLEAR_VALUE clear_value;
  IID riid;
  HRESULT result;
  FakeResource* created;
};

// One CreateShaderResourceView or CreateUnorderedAccessView, in call order.
struct ViewCall {
  enum class Kind { kSrv, kUav };
  Kind kind;
  ID3D12Resource* resource;
  ID3D12Resource* counter;  // UAV only
  bool has_desc;
  D3D12_SHADER_RESOURCE_VIEW_DESC srv;   // valid for kSrv with a desc
  D3D12_UNORDERED_ACCESS_VIEW_DESC uav;  // valid for kUav with a desc
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
};

// Records the calls the library makes on the host's device. Created objects start with one
// reference (the caller's) and stay owned by the device, so tests can read them and check
// that the code under test released them. Any other device method fails the test.
class FakeDevice : public NamedComObject<ID3D12Device> {
 public:
  FakeDevice();
  ~FakeDevice();

  // The (skip + 1)-th next call of `call` returns hr and creates nothing.
  void FailNext(DeviceCall call, HRESULT hr, uint32_t skip = 0);

  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT node_mask, const void* blob, SIZE_T size,
                                                REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                                       REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS heap_flags,
                                                    const D3D12_RESOURCE_DESC* desc,
                                                    D3D12_RESOURCE_STATES state,
                                                    const D3D12_CLEAR_VALUE* clear_value, REFIID riid,
                                                    void** object) override;
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource* resource,
                                                  const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE handle) override;
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE handle) override;

  // Objects created so far that still hold a reference, as "label (refs)"; empty when none.
  std::vector<std::string> LiveObjects() const;

  // Shared with every created object; attach a recording platform to the same log to see
  // the whole order of a kernel's Finalize.
  EventLog log;

  std::vector<RootSignatureCall> root_signature_calls;
  std::vector<PipelineStateCall> pipeline_state_calls;
  std::vector<CommittedResourceCall> committed_resource_calls;
  std::vector<ViewCall> view_calls;

  std::vector<std::unique_ptr<FakeRootSignature>> root_signatures;
  std::vector<std::unique_ptr<FakePipelineState>> pipeline_states;
  std::vector<std::unique_ptr<FakeResource>> resources;

 private:
  // The result the next call of `call` returns; counts the call.
  HRESULT NextResult(DeviceCall call);

  struct Failure {
    uint32_t call_index;
    HRESULT hr;
  };
  std::array<uint32_t, kDeviceCallCount> call_counts_{};
  std::array<std::vector<Failure>, kDeviceCallCount> failures_;
};

}  // namespace qvx::taau::fakes
