/*
 * Builds a compute pipeline in two phases, then records dispatches with it. The Add calls only
 * append root parameters, static samplers and view descriptions to lists; Finalize turns these
 * into a root signature, a pipeline state and one descriptor per binding. RecordDispatch walks the
 * same parameter list, so the order of the Add calls fixes both the shader registers and the order
 * of the descriptor handles. Add calls belong before Finalize, since RecordDispatch would
 * otherwise set parameters that the built root signature lacks.
 */
#include "gpu/compute_kernel.h"

#include <string>
#include <utility>

#include "plugin/errors.h"

namespace qvx::taau::details {

// Only the addresses of the device and the platform table are kept, so both must outlive the
// kernel's last Finalize. A null device is accepted here and rejected by Finalize.
ComputeKernel::ComputeKernel(ID3D12Device* device, std::vector<uint8_t> bytecode,
                             const PlatformApi& platform)
    : device(device), bytecode(std::move(bytecode)), platform(&platform) {}

ComputeKernel::~ComputeKernel() {
  pipeline_state.Reset();
  root_signature.Reset();
}

// Parameters and samplers share one register count. With constants and two views declared, the
// registers are 0, 1 and 2, and a sampler added next gets 3. Samplers must come after every
// parameter, because an earlier one would push later registers past the parameter indices that
// RecordDispatch relies on.
uint32_t ComputeKernel::NextRegister() const {
  return static_cast<uint32_t>(root_parameters.size() + static_samplers.size());
}

void ComputeKernel::AddRootConstants(uint32_t count) {
  D3D12_ROOT_PARAMETER parameter{};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameter.Constants.ShaderRegister = NextRegister();
  parameter.Constants.RegisterSpace = 0;
  parameter.Constants.Num32BitValues = count;
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  root_parameters.push_back(parameter);
}

void ComputeKernel::AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE range_type) {
  // Reserve first so that a failed allocation leaves no range without its parameter.
  root_parameters.reserve(root_parameters.size() + 1);
  // The parameter below stores a pointer to this list element, so the range must stay in place for
  // as long as the parameter is used. Its register is taken before the parameter is appended and
  // so equals the parameter's index.
  const D3D12_DESCRIPTOR_RANGE& range = descriptor_ranges.emplace_back(D3D12_DESCRIPTOR_RANGE{
      range_type, 1, NextRegister(), 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND});
  D3D12_ROOT_PARAMETER parameter{};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable.NumDescriptorRanges = 1;
  parameter.DescriptorTable.pDescriptorRanges = &range;
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  root_parameters.push_back(parameter);
}

void ComputeKernel::AddStaticSampler(const D3D12_STATIC_SAMPLER_DESC& sampler) {
  // Register, space and visibility in the caller's description are overwritten; only the filtering
  // and addressing settings carry over.
  D3D12_STATIC_SAMPLER_DESC declared = sampler;
  declared.ShaderRegister = NextRegister();
  declared.RegisterSpace = 0;
  declared.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  static_samplers.push_back(declared);
}

void ComputeKernel::AddBufferUav(ID3D12Resource* resource, uint32_t element_count,
                                 DXGI_FORMAT format) {
  // Growing the list before the table is added means the final push_back cannot fail on
  // allocation, which would leave a table without its view and shift later handles by one.
  bindings.reserve(bindings.size() + 1);
  AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = format;
  view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  view.Buffer.FirstElement = 0;
  view.Buffer.NumElements = element_count;
  // A zero stride together with a concrete format makes this a typed view, so element_count counts
  // elements of that format: 100 elements span 200 bytes as R16_FLOAT and 400 as R32_FLOAT.
  view.Buffer.StructureByteStride = 0;
  view.Buffer.CounterOffsetInBytes = 0;
  view.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_NONE;
  bindings.push_back({resource, view});
}

void ComputeKernel::AddTextureUav(ID3D12Resource* resource) {
  bindings.reserve(bindings.size() + 1);
  AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  // UNKNOWN makes the view take the texture's own format.
  view.Format = DXGI_FORMAT_UNKNOWN;
  view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipSlice = 0;
  view.Texture2D.PlaneSlice = 0;
  bindings.push_back({resource, view});
}

void ComputeKernel::AddTextureSrv(ID3D12Resource* resource) {
  // The format is read from the resource below, so null cannot be accepted. Throwing before
  // anything is appended leaves the kernel's lists unchanged.
  if (resource == nullptr) {
    throw Exception(kStatusInternal) << "Texture shader-resource view without a resource";
  }
  bindings.reserve(bindings.size() + 1);
  AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE_SRV);
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = resource->GetDesc().Format;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D.MostDetailedMip = 0;
  view.Texture2D.MipLevels = 1;
  view.Texture2D.PlaneSlice = 0;
  view.Texture2D.ResourceMinLODClamp = 0.0f;
  bindings.push_back({resource, view});
}

void ComputeKernel::Finalize(std::string_view debug_name,
                             const D3D12_CPU_DESCRIPTOR_HANDLE* cpu_handles) {
  // Cleared first so that a Finalize that throws part way leaves a kernel that RecordDispatch
  // skips.
  ready_ = false;
  if (device == nullptr) {
    throw Exception(kStatusInternal) << "Can't finalize kernel " << debug_name << ": no device";
  }
  // A kernel without views needs no slots, so null handles are an error only when there are
  // bindings to write.
  if (cpu_handles == nullptr && !bindings.empty()) {
    throw Exception(kStatusInternal) << "Can't finalize kernel " << debug_name << ": no descriptor slots for "
                                     << static_cast<int32_t>(bindings.size()) << " views";
  }

  std::basic_string<WCHAR> wide_name;
  wide_name.reserve(debug_name.size());
  // Going through unsigned char stops bytes from 0x80 up being sign-extended: 0xE9 becomes 0x00E9,
  // not 0xFFE9.
  for (char c : debug_name) wide_name.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));

  D3D12_ROOT_SIGNATURE_DESC root_signature_desc{};
  root_signature_desc.NumParameters = static_cast<UINT>(root_parameters.size());
  root_signature_desc.pParameters = root_parameters.data();
  root_signature_desc.NumStaticSamplers = static_cast<UINT>(static_samplers.size());
  root_signature_desc.pStaticSamplers = static_samplers.data();
  root_signature_desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;

  ComPtr<ID3DBlob> serialized;
  CheckHresult(platform->serialize_root_signature(&root_signature_desc, D3D_ROOT_SIGNATURE_VERSION_1,
                                                  serialized.ReleaseAndGetAddressOf(), nullptr));

  CheckHresult(device->CreateRootSignature(0, serialized->GetBufferPointer(), serialized->GetBufferSize(),
                                           IID_PPV_ARGS(root_signature.ReleaseAndGetAddressOf())));
  root_signature->SetName(wide_name.c_str());
  serialized.Reset();

  D3D12_COMPUTE_PIPELINE_STATE_DESC pipeline_desc{};
  // The pipeline state is created against this root signature, so the signature has to exist
  // first.
  pipeline_desc.pRootSignature = root_signature.Get();
  pipeline_desc.CS.pShaderBytecode = bytecode.data();
  pipeline_desc.CS.BytecodeLength = bytecode.size();
  pipeline_desc.NodeMask = 0;
  pipeline_desc.CachedPSO.pCachedBlob = nullptr;
  pipeline_desc.CachedPSO.CachedBlobSizeInBytes = 0;
  pipeline_desc.Flags = D3D12_PIPELINE_STATE_FLAG_NONE;

  CheckHresult(device->CreateComputePipelineState(&pipeline_desc,
                                                  IID_PPV_ARGS(pipeline_state.ReleaseAndGetAddressOf())));
  pipeline_state->SetName(wide_name.c_str());

  // Binding k goes to cpu_handles[k], so the handles must follow the order in which the views were
  // added.
  for (size_t k = 0; k < bindings.size(); ++k) {
    const KernelBinding& binding = bindings[k];
    if (const auto* srv = std::get_if<D3D12_SHADER_RESOURCE_VIEW_DESC>(&binding.view)) {
      device->CreateShaderResourceView(binding.resource, srv, cpu_handles[k]);
    } else {
      device->CreateUnorderedAccessView(binding.resource, nullptr,
                                        &std::get<D3D12_UNORDERED_ACCESS_VIEW_DESC>(binding.view),
                                        cpu_handles[k]);
    }
  }
  ready_ = true;
}

void ComputeKernel::RecordDispatch(ID3D12GraphicsCommandList* command_list, const void* constants,
                                   const D3D12_GPU_DESCRIPTOR_HANDLE* gpu_handles, uint32_t x,
                                   uint32_t y, uint32_t z) const {
  if (!ready_) return;
  // The root signature goes first because setting a different one invalidates root arguments
  // already on the list. The caller must have set the descriptor heap that holds gpu_handles.
  command_list->SetComputeRootSignature(root_signature.Get());
  // Counts tables only, since constants use no handle. For constants followed by two views,
  // parameter 1 takes gpu_handles[0] and parameter 2 takes gpu_handles[1].
  size_t table = 0;
  for (const D3D12_ROOT_PARAMETER& parameter : root_parameters) {
    // Register numbers equal parameter indices by the declaration order.
    if (parameter.ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      command_list->SetComputeRootDescriptorTable(
          parameter.DescriptorTable.pDescriptorRanges[0].BaseShaderRegister, gpu_handles[table++]);
    } else {
      // Copying starts at the beginning of constants, which must hold at least Num32BitValues
      // 32-bit values.
      command_list->SetComputeRoot32BitConstants(parameter.Constants.ShaderRegister,
                                                 parameter.Constants.Num32BitValues, constants, 0);
    }
  }
  command_list->SetPipelineState(pipeline_state.Get());
  command_list->Dispatch(x, y, z);
}

}  // namespace qvx::taau::details
