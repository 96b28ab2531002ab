// Control interface of the stand-in D3D12 platform, for tests and tools: fault injection,
// call counting, the validation errors the layer recorded, live COM objects and debug names.
// The state is process-wide (it stands in for the platform) and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugin/platform.h"

#if defined(TAAU_STANDIN_BUILDING)
#define TAAU_STANDIN_API __attribute__((visibility("default")))
#else
#define TAAU_STANDIN_API
#endif

namespace qvx::taau::standin {

// Names of the calls that can be counted and made to fail: "ID3D12Device::<Method>" for every
// method of ID3D12Device (the device's own IUnknown/ID3D12Object methods excepted),
// "D3D12CreateDevice", "D3DCompile", "D3D12SerializeRootSignature", and a few more
// ("ID3D12Resource::Map", "ID3D12GraphicsCommandList::Close", "ID3D12GraphicsCommandList::Reset",
// "ID3D12CommandAllocator::Reset", "ID3D12CommandQueue::Signal", "ID3D12Fence::SetEventOnCompletion").
inline constexpr const char* kD3DCompile = "D3DCompile";
inline constexpr const char* kSerializeRootSignature = "D3D12SerializeRootSignature";
inline constexpr const char* kCreateDevice = "D3D12CreateDevice";

// Makes the n-th call (1-based, counted from now) of `call` fail with `hr`. A failing method that
// returns no HRESULT (CreateUnorderedAccessView, CreateShaderResourceView) does nothing. Several
// faults may be armed at once; each fires once.
TAAU_STANDIN_API void FailNthCall(const std::string& call, uint64_t n, HRESULT hr);
// Number of calls of `call` since the last Reset.
TAAU_STANDIN_API uint64_t CallCount(const std::string& call);
// Every counted call name with its count since the last Reset.
TAAU_STANDIN_API std::map<std::string, uint64_t> CallCounts();

// Validation errors recorded since the last Reset, oldest first (each was also printed).
TAAU_STANDIN_API std::vector<std::string> ValidationErrors();
// Text of all recorded errors, one per line; empty when there are none.
TAAU_STANDIN_API std::string ValidationErrorText();

// COM objects of the stand-in alive now (devices, resources, blobs, ...), and a description
// ("ID3D12Resource 'name'") of each, for leak reports.
TAAU_STANDIN_API size_t LiveObjectCount();
TAAU_STANDIN_API std::vector<std::string> LiveObjects();

// Clears armed faults, call counts and recorded errors (live objects are not affected).
TAAU_STANDIN_API void Reset();

// The name given with SetName (UTF-8; ASCII names round-trip), or "" when none was set or the
// object is not one of the stand-in's.
TAAU_STANDIN_API std::string DebugName(ID3D12Object* object);

// The adapter behind a stand-in device, as DXGI would describe it: the Vulkan device's name, and
// whether it is a software one (VK_PHYSICAL_DEVICE_TYPE_CPU, as lavapipe is). An object that is
// not a stand-in device gives an empty name and false.
struct AdapterDescription {
  std::string name;
  bool software = false;
};
TAAU_STANDIN_API AdapterDescription DescribeAdapter(ID3D12Device* device);

}  // namespace qvx::taau::standin
