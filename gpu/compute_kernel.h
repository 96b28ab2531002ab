// One compiled compute shader with its root signature, pipeline state and resource views.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <string_view>
#include <variant>
#include <vector>

#include "gpu/com_ptr.h"
#include "gpu/platform_api.h"
#include "plugin/records.h"

namespace qvx::taau::details {

struct KernelBinding {
  ID3D12Resource* resource;  // borrowed
  std::variant<D3D12_SHADER_RESOURCE_VIEW_DESC, D3D12_UNORDERED_ACCESS_VIEW_DESC> view;
};

class ComputeKernel {
 public:
  ComputeKernel(ID3D12Device* device, std::vector<uint8_t> bytecode,
                const PlatformApi& platform = kPlatformApi);
  ComputeKernel(const ComputeKernel&) = delete;
  ComputeKernel& operator=(const ComputeKernel&) = delete;
  ~ComputeKernel();

  void AddRootConstants(uint32_t count);
  void AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE range_type);
  void AddStaticSampler(const D3D12_STATIC_SAMPLER_DESC& sampler);
  void AddBufferUav(ID3D12Resource* resource, uint32_t element_count, DXGI_FORMAT format);
  void AddTextureUav(ID3D12Resource* resource);
  void AddTextureSrv(ID3D12Resource* resource);

  // Creates root signature and pipeline state, then writes one view per binding into
  // cpu_handles[0 .. binding_count()).
  void Finalize(std::string_view debug_name, const D3D12_CPU_DESCRIPTOR_HANDLE* cpu_handles);
  // True once a Finalize has completed.
  bool IsReady() const { return ready_; }

  // Records the kernel; does nothing on a kernel that is not ready. Allocates nothing.
  void RecordDispatch(ID3D12GraphicsCommandList* command_list, const void* constants,
                      const D3D12_GPU_DESCRIPTOR_HANDLE* gpu_handles, uint32_t x, uint32_t y,
                      uint32_t z) const;

  size_t binding_count() const { return bindings.size(); }
  const std::vector<D3D12_ROOT_PARAMETER>& parameters() const { return root_parameters; }
  const std::vector<D3D12_STATIC_SAMPLER_DESC>& samplers() const { return static_samplers; }
  const std::vector<KernelBinding>& kernel_bindings() const { return bindings; }

 private:
  uint32_t NextRegister() const;

  ID3D12Device* device;  // borrowed
  std::vector<uint8_t> bytecode;
  std::vector<D3D12_ROOT_PARAMETER> root_parameters;
  std::list<D3D12_DESCRIPTOR_RANGE> descriptor_ranges;  // node-based: addresses stay valid
  std::vector<D3D12_STATIC_SAMPLER_DESC> static_samplers;
  std::vector<KernelBinding> bindings;
  // Declared in reverse release order: the pipeline state is released before the root signature.
  ComPtr<ID3D12RootSignature> root_signature;
  ComPtr<ID3D12PipelineState> pipeline_state;
  const PlatformApi* platform;
  bool ready_ = false;
};

// Typed-buffer view format of a tensor: R16_FLOAT for float16 data, R32_FLOAT otherwise.
inline DXGI_FORMAT BufferFormat(int32_t dtype) {
  return dtype == kDTypeFloat16 ? DXGI_FORMAT_R16_FLOAT : DXGI_FORMAT_R32_FLOAT;
}

}  // namespace qvx::taau::details
