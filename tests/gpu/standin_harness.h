// A small D3D12 harness over the stand-in for its own tests: device, queue, command list,
// buffers with upload and readback, and submission.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/com_ptr.h"
#include "plugin/platform.h"
#include "standin/standin.h"

namespace qvx::taau::standin_test {

using details::ComPtr;
namespace standin = qvx::taau::standin;

// Compiles the entry point main as cs_5_1 and records a non-fatal failure carrying the compiler's
// text when that does not succeed. The test goes on after such a failure, so a caller must check
// the returned blob before reading it. The name is only the source name that D3DCompile uses in
// its messages.
inline ComPtr<ID3DBlob> Compile(const std::string& source, const char* name = "test_shader",
                                const std::vector<D3D_SHADER_MACRO>& macros = {}) {
  std::vector<D3D_SHADER_MACRO> defines = macros;
  // D3DCompile reads macros until it meets a null pair, so the terminator has to be last. It goes
  // on a copy, which leaves the caller's list unchanged and also gives an empty list a valid
  // one-entry array.
  defines.push_back({nullptr, nullptr});
  ComPtr<ID3DBlob> code, errors;
  HRESULT hr = D3DCompile(source.data(), source.size(), name, defines.data(), nullptr, "main", "cs_5_1", 0, 0,
                          code.ReleaseAndGetAddressOf(), errors.ReleaseAndGetAddressOf());
  EXPECT_EQ(hr, S_OK) << (errors ? static_cast<const char*>(errors->GetBufferPointer()) : "");
  return code;
}

// Root signature from parameters and samplers; fails the test when it is refused.
inline ComPtr<ID3D12RootSignature> MakeRootSignature(ID3D12Device* device, const std::vector<D3D12_ROOT_PARAMETER>& params,
                                                     const std::vector<D3D12_STATIC_SAMPLER_DESC>& samplers = {}) {
  // The description borrows the caller's arrays through raw pointers. They are needed until
  // serialisation below is done, since the root signature is then created from the blob alone.
  D3D12_ROOT_SIGNATURE_DESC desc{static_cast<UINT>(params.size()), params.data(), static_cast<UINT>(samplers.size()),
                                 samplers.data(), D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3DBlob> blob;
  EXPECT_EQ(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.ReleaseAndGetAddressOf(), nullptr), S_OK);
  ComPtr<ID3D12RootSignature> rs;
  // EXPECT_EQ does not stop the function, so a refused serialisation gets here with no blob.
  // Returning the null root signature avoids reading through it.
  if (!blob) return rs;
  EXPECT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(rs.ReleaseAndGetAddressOf())),
            S_OK);
  return rs;
}

// Root constants at register b(reg), space 0. The count is in 32-bit values, not bytes:
// Constants(0, 4) describes the 16 bytes of b0.
inline D3D12_ROOT_PARAMETER Constants(UINT reg, UINT count) {
  D3D12_ROOT_PARAMETER p{};
  p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  p.Constants = {reg, 0, count};
  p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return p;
}

// A one-descriptor table; `range` must outlive the serialisation.
inline D3D12_ROOT_PARAMETER Table(const D3D12_DESCRIPTOR_RANGE* range) {
  D3D12_ROOT_PARAMETER p{};
  p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  p.DescriptorTable = {1, range};
  p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return p;
}

// One descriptor in register space 0. APPEND puts it directly after the preceding range of its
// table, which is offset 0 when it is the only range, as in Table.
inline D3D12_DESCRIPTOR_RANGE Range(D3D12_DESCRIPTOR_RANGE_TYPE type, UINT reg) {
  return {type, 1, reg, 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
}

// Filters linearly within a mip and picks the nearest mip. With this filter and wrap addressing,
// the anisotropy, comparison and border fields have no effect on the result.
inline D3D12_STATIC_SAMPLER_DESC WrapLinearSampler(UINT reg) {
  D3D12_STATIC_SAMPLER_DESC s{};
  s.Filter = D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT;
  s.AddressU = s.AddressV = s.AddressW = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  s.MaxAnisotropy = 16;
  s.ComparisonFunc = D3D12_COMPARISON_FUNC_LESS_EQUAL;
  s.BorderColor = D3D12_STATIC_BORDER_COLOR_OPAQUE_WHITE;
  s.MinLOD = 0.0f;
  s.MaxLOD = D3D12_FLOAT32_MAX;
  s.ShaderRegister = reg;
  s.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return s;
}

// Typed buffer view. Both count and first are in elements of the format, so with R16_FLOAT a first
// of 4 starts at byte 8. The zeroed stride and flags keep it from being a structured or raw view.
inline D3D12_UNORDERED_ACCESS_VIEW_DESC BufferUav(DXGI_FORMAT format, UINT count, UINT64 first = 0) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
  v.Format = format;
  v.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  v.Buffer.FirstElement = first;
  v.Buffer.NumElements = count;
  return v;
}

inline D3D12_UNORDERED_ACCESS_VIEW_DESC TextureUav() {
  D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
  // UNKNOWN makes the view take the format of the texture it is created on; the zeroed fields
  // select mip 0.
  v.Format = DXGI_FORMAT_UNKNOWN;
  v.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  return v;
}

inline D3D12_SHADER_RESOURCE_VIEW_DESC TextureSrv(DXGI_FORMAT format) {
  D3D12_SHADER_RESOURCE_VIEW_DESC v{};
  v.Format = format;
  v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  // The mapping has to be set by hand, because a zeroed field is not the identity mapping of the
  // four channels.
  v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  v.Texture2D.MipLevels = 1;
  return v;
}

// Device, queue, one command list and a descriptor heap; checks on teardown that every object
// is released and that no unexpected validation error was recorded.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Reset();
    // The baseline is taken before the device exists, so objects already alive outside the fixture
    // do not count as leaks in TearDown.
    live_at_start = standin::LiveObjectCount();
    ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf())), S_OK);
    D3D12_COMMAND_QUEUE_DESC qd{};
    qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ASSERT_EQ(device->CreateCommandQueue(&qd, IID_PPV_ARGS(queue.ReleaseAndGetAddressOf())), S_OK);
    ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.ReleaseAndGetAddressOf())), S_OK);
    // A new command list is already open for recording. Run restores that state after each
    // submission, so a test never has to open the list itself.
    ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                                        IID_PPV_ARGS(list.ReleaseAndGetAddressOf())),
              S_OK);
    // Sixteen shader-visible slots, so Cpu and Gpu are valid for slots 0 to 15. Neither checks its
    // argument.
    D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(heap.ReleaseAndGetAddressOf())), S_OK);
    ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.ReleaseAndGetAddressOf())), S_OK);
    increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }

  void TearDown() override {
    // The members are released by hand because their destructors would run only after the count
    // below. A derived fixture that holds further objects must release them before calling this,
    // or they are reported as leaked.
    fence.Reset();
    heap.Reset();
    list.Reset();
    allocator.Reset();
    queue.Reset();
    device.Reset();
    EXPECT_EQ(standin::LiveObjectCount(), live_at_start) << "leaked: " << ::testing::PrintToString(standin::LiveObjects());
    // A test that provokes validation errors on purpose clears expect_clean; the leak check above
    // still applies to it.
    if (expect_clean) {
      EXPECT_EQ(standin::ValidationErrorText(), "");
    }
  }

  D3D12_CPU_DESCRIPTOR_HANDLE Cpu(UINT slot) const {
    // The slot is widened before the multiplication, so the byte offset is computed at pointer
    // width. Gpu with the same slot names the same descriptor for the command list.
    return {heap->GetCPUDescriptorHandleForHeapStart().ptr + SIZE_T{slot} * increment};
  }
  D3D12_GPU_DESCRIPTOR_HANDLE Gpu(UINT slot) const {
    return {heap->GetGPUDescriptorHandleForHeapStart().ptr + UINT64{slot} * increment};
  }

  ComPtr<ID3D12Resource> Buffer(UINT64 bytes, D3D12_HEAP_TYPE type = D3D12_HEAP_TYPE_DEFAULT, bool uav = true) {
    D3D12_HEAP_PROPERTIES hp{};
    hp.Type = type;
    D3D12_RESOURCE_DESC rd{};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    rd.Width = bytes;
    rd.Height = 1;
    rd.DepthOrArraySize = 1;
    rd.MipLevels = 1;
    rd.SampleDesc.Count = 1;
    rd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    // Upload and readback heaps do not allow unordered access, so the uav argument counts only for
    // default-heap buffers.
    rd.Flags = uav && type == D3D12_HEAP_TYPE_DEFAULT ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE;
    // D3D12 fixes the initial state for two of the heap types: GENERIC_READ for upload and
    // COPY_DEST for readback. A default-heap buffer starts in COMMON, from which its first copy or
    // shader access promotes it implicitly; that is why Upload and Download record no transitions.
    const auto state = type == D3D12_HEAP_TYPE_UPLOAD     ? D3D12_RESOURCE_STATE_GENERIC_READ
                       : type == D3D12_HEAP_TYPE_READBACK ? D3D12_RESOURCE_STATE_COPY_DEST
                                                          : D3D12_RESOURCE_STATE_COMMON;
    ComPtr<ID3D12Resource> r;
    EXPECT_EQ(device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, nullptr,
                                              IID_PPV_ARGS(r.ReleaseAndGetAddressOf())),
              S_OK);
    return r;
  }

  ComPtr<ID3D12Resource> Texture(UINT width, UINT height, DXGI_FORMAT format, UINT16 mips = 1, bool uav = true) {
    D3D12_HEAP_PROPERTIES hp{};
    hp.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC rd{};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = width;
    rd.Height = height;
    rd.DepthOrArraySize = 1;
    rd.MipLevels = mips;
    rd.Format = format;
    rd.SampleDesc.Count = 1;
    rd.Flags = uav ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE;
    ComPtr<ID3D12Resource> r;
    EXPECT_EQ(device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                              IID_PPV_ARGS(r.ReleaseAndGetAddressOf())),
              S_OK);
    return r;
  }

  // Copies bytes into a default-heap buffer through an upload buffer (runs the list).
  void Upload(ID3D12Resource* dst, const void* data, size_t bytes) {
    // The staging buffer must outlive the GPU copy. Run waits for the fence before it returns, so
    // the release at the end of this function comes late enough.
    auto staging = Buffer(bytes, D3D12_HEAP_TYPE_UPLOAD);
    void* mapped = nullptr;
    // A fatal assertion leaves only this function. The calling test continues with the destination
    // unfilled.
    ASSERT_EQ(staging->Map(0, nullptr, &mapped), S_OK);
    std::memcpy(mapped, data, bytes);
    staging->Unmap(0, nullptr);
    list->CopyBufferRegion(dst, 0, staging.Get(), 0, bytes);
    // This submits whatever the test had recorded earlier as well. The list is reset afterwards,
    // so descriptor heaps and other bindings must be set again after an upload.
    Run();
  }

  // The count is in elements of T, which must be trivially copyable because the bytes are copied
  // raw. Commands already recorded run first, in the same submission, so the copy comes after
  // them.
  template <typename T>
  std::vector<T> Download(ID3D12Resource* src, size_t count) {
    auto staging = Buffer(count * sizeof(T), D3D12_HEAP_TYPE_READBACK);
    list->CopyBufferRegion(staging.Get(), 0, src, 0, count * sizeof(T));
    Run();
    std::vector<T> out(count);
    void* mapped = nullptr;
    // ASSERT_EQ cannot be used in a function that returns a value. If mapping fails, the null
    // check below skips the copy and the caller gets zeros.
    EXPECT_EQ(staging->Map(0, nullptr, &mapped), S_OK);
    if (mapped) std::memcpy(out.data(), mapped, count * sizeof(T));
    staging->Unmap(0, nullptr);
    return out;
  }

  // Closes, executes and waits for the list, then reopens it. Returns Close's result.
  HRESULT Run() {
    // Close is where recording errors surface. Its result is held until the list is open again, so
    // a caller can check it and keep recording.
    HRESULT hr = list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    // The value is incremented before use: the first run signals 1, above the fence's initial 0,
    // so a wait cannot be satisfied by an earlier signal.
    EXPECT_EQ(queue->Signal(fence.Get(), ++fence_value), S_OK);
    // With a null event this call blocks until the fence reaches the value.
    EXPECT_EQ(fence->SetEventOnCompletion(fence_value, nullptr), S_OK);
    // An allocator may be reset only once the GPU has finished with its commands, hence after the
    // wait. The list is then reopened on the emptied allocator.
    EXPECT_EQ(allocator->Reset(), S_OK);
    EXPECT_EQ(list->Reset(allocator.Get(), nullptr), S_OK);
    return hr;
  }

  // A test of a refused pipeline passes the failure code it expects. A null code blob leaves the
  // shader bytecode empty rather than being read.
  ComPtr<ID3D12PipelineState> Pipeline(ID3D12RootSignature* rs, ID3DBlob* code, HRESULT expected = S_OK) {
    D3D12_COMPUTE_PIPELINE_STATE_DESC pd{};
    pd.pRootSignature = rs;
    if (code) pd.CS = {code->GetBufferPointer(), code->GetBufferSize()};
    ComPtr<ID3D12PipelineState> pso;
    EXPECT_EQ(device->CreateComputePipelineState(&pd, IID_PPV_ARGS(pso.ReleaseAndGetAddressOf())), expected);
    return pso;
  }

  // True when a recorded validation error contains every one of `parts`.
  static bool ErrorMentions(const std::vector<std::string>& parts) {
    // All parts must occur in one message, in whatever order; parts spread over two messages do
    // not match. An empty list of parts matches as soon as one error is recorded.
    for (const std::string& e : standin::ValidationErrors()) {
      bool all = true;
      for (const std::string& p : parts) all = all && e.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12DescriptorHeap> heap;
  ComPtr<ID3D12Fence> fence;
  UINT increment = 0;
  // The last value signalled on the fence; it only grows within a test.
  UINT64 fence_value = 0;
  size_t live_at_start = 0;
  bool expect_clean = true;
};

}  // namespace qvx::taau::standin_test
