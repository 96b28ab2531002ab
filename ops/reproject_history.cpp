#include "ops/reproject_history.h"

#include <cstdint>
#include <utility>

#include "gpu/shader_compiler.h"
#include "gpu/shader_source.h"
#include "ops/create_check.h"
#include "ops/dispatch_check.h"
#include "plugin/errors.h"

namespace qvx::taau::details {
namespace {

// Shared by the extent test in CheckInputs and the allocation in Create, so both report the same
// text.
constexpr char kTextureAllocationFailed[] = "Failed to allocate texture";

// Each tensor's own element type decides its view: float32 data as R32_FLOAT, anything else
// (the operator admits only float16 besides) as R16_FLOAT.
DXGI_FORMAT ViewFormat(const TensorInfo& tensor) {
  return tensor.dtype == kDTypeFloat32 ? DXGI_FORMAT_R32_FLOAT : DXGI_FORMAT_R16_FLOAT;
}

// 1 / extent in float32, as the shader would compute it.
float Reciprocal(uint32_t extent) { return 1.0f / static_cast<float>(extent); }

// Both kernels are compiled with this one set, taken from the history's type. InferTypes therefore
// refuses a velocity of another type.
ShaderMacros KernelMacros(int32_t dtype) {
  ShaderMacros macros;
  DefineTypeMacro(macros, "DATA_TYPE", dtype, 1);
  DefineTypeMacro(macros, "DATA_TYPE_VECTOR", dtype, 4);
  DefineUintMacro(macros, "GROUP_SIZE", kGroupSize);
  return macros;
}

// Bilinear within mip 0, wrap on every axis: taps past an edge read the opposite edge.
D3D12_STATIC_SAMPLER_DESC HistorySampler() {
  D3D12_STATIC_SAMPLER_DESC sampler{};
  sampler.Filter = D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT;
  sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  sampler.MipLODBias = 0.0f;
  // With a plain linear filter and wrap addressing, the anisotropy limit, comparison function and
  // border colour have no effect.
  sampler.MaxAnisotropy = 16;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_LESS_EQUAL;
  sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_OPAQUE_WHITE;
  sampler.MinLOD = 0.0f;
  sampler.MaxLOD = D3D12_FLOAT32_MAX;
  return sampler;
}

D3D12_RESOURCE_DESC HistoryTextureDesc(const TensorInfo& history) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Alignment = 0;
  desc.Width = Width(history);
  desc.Height = Height(history);
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 0;  // only mip 0 is ever written or read
  // Four channels hold the three colour planes, as DXGI has no three-channel 16-bit float format.
  // Following the history's element type keeps its precision.
  desc.Format = history.dtype == kDTypeFloat32 ? DXGI_FORMAT_R32G32B32A32_FLOAT
                                               : DXGI_FORMAT_R16G16B16A16_FLOAT;
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  // Needed because the copy kernel writes the texture through an unordered access view.
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  return desc;
}

}  // namespace

void ReprojectHistoryOp::InferTypes(const TypeInferenceContext& context) {
  if (context.input_count != 2) {
    throw Exception(kStatusInvalidInput) << "Expected 2 inputs: history color and velocity";
  }
  const TensorInfo& history = context.inputs[0];
  const TensorInfo& velocity = context.inputs[1];
  if ((history.dtype != kDTypeFloat32 && history.dtype != kDTypeFloat16) ||
      velocity.dtype != history.dtype) {
    throw Exception(kStatusInvalidInput) << "Expected all float32 or float16 inputs";
  }
  // Layouts and shapes are checked by Create.
  context.set_output_type(history.dtype, history.layout);
  // The second call is for the mask; the first was for the colour. Create declares its outputs in
  // the same order.
  context.set_output_type(history.dtype, history.layout);
}

void ReprojectHistoryOp::CheckInputs(const TensorInfo& history, const TensorInfo& velocity) {
  if (history.layout != kLayoutNCHW) throw Exception(kStatusInvalidShape) << "Expected NCHW for history";
  if (velocity.layout != kLayoutNCHW) throw Exception(kStatusInvalidShape) << "Expected NCHW for velocity";
  if (history.dims[1] != 3) throw Exception(kStatusInvalidShape) << "Bad input channel number";
  if (velocity.dims[1] != 2) throw Exception(kStatusInvalidShape) << "Bad input channel number";
  if (2 * velocity.dims[2] != history.dims[2] || 2 * velocity.dims[3] != history.dims[3]) {
    throw Exception(kStatusInvalidShape) << "Input history size must be 2x velocity size";
  }
  // The shaders index every tensor with 32-bit integers, the copy's three history planes
  // included (also when a zero extent leaves a tensor empty). The outputs hold no more
  // elements than the history.
  const bool planes_fit = uint64_t{Height(history)} * Width(history) <= UINT32_MAX / 3;
  if (!planes_fit || !ElementCountFits32(history) || !ElementCountFits32(velocity)) {
    throw Exception(kStatusInvalidShape) << "Tensor too large: element count exceeds 32 bits";
  }
  CheckNotEmpty(kName, "history", history);
  CheckNotEmpty(kName, "velocity", velocity);
  // D3D12 makes no 2D texture beyond this extent; refused as its allocation would be.
  if (Width(history) > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
      Height(history) > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION) {
    throw Exception(kStatusInternal) << kTextureAllocationFailed;
  }
  // Both kernels' grids are one thread per history pixel: the copy's and the sampling's. The
  // texture limit above keeps them within a dispatch today; the check holds them there.
  CheckGroupCount(kName, "history width", Width(history), kGroupSize);
  CheckGroupCount(kName, "history height", Height(history), kGroupSize);
}

void ReprojectHistoryOp::Create(const OpCreateContext& context) {
  const TensorInfo& history = context.inputs[0];
  const TensorInfo& velocity = context.inputs[1];
  CheckInputs(history, velocity);

  const uint32_t height = Height(history);
  const uint32_t width = Width(history);
  // A {1, 3, 1080, 1920} history gives a colour of the same shape and a {1, 1, 1080, 1920} mask.
  const TensorInfo color{history.dtype, kLayoutNCHW, {Batch(history), 3, height, width}, 0};
  const TensorInfo mask{history.dtype, kLayoutNCHW, {Batch(history), 1, height, width}, 0};
  // The order matters: Prepare reads the colour as outputs[0] and the mask as outputs[1].
  context.declare_output(&color);
  context.declare_output(&mask);

  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  heap.CPUPageProperty = D3D12_CPU_PAGE_PROPERTY_UNKNOWN;
  heap.MemoryPoolPreference = D3D12_MEMORY_POOL_UNKNOWN;
  heap.CreationNodeMask = 1;
  heap.VisibleNodeMask = 1;
  const D3D12_RESOURCE_DESC desc = HistoryTextureDesc(history);
  // ReleaseAndGetAddressOf lets go of any texture from an earlier Create before the new one is
  // stored.
  const HRESULT hr = context.device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
      IID_PPV_ARGS(history_texture.ReleaseAndGetAddressOf()));
  // Stricter than FAILED(hr): a success code other than S_OK is refused too.
  if (hr != S_OK) throw Exception(kStatusInternal) << kTextureAllocationFailed;
}

void ReprojectHistoryOp::Prepare(const OpPrepareContext& context) {
  // Cleared before anything can throw. If compilation or binding fails halfway, Dispatch then
  // refuses instead of pairing a new copy kernel with an old reprojection kernel or stale
  // constants.
  prepared = false;
  const TensorInfo& history = context.inputs[0];
  const TensorInfo& velocity = context.inputs[1];
  const TensorInfo& color = context.outputs[0];
  const TensorInfo& mask = context.outputs[1];
  const PlatformApi& api = platform != nullptr ? *platform : kPlatformApi;

  // The texture keeps its size from create; a history of another size would be copied and
  // sampled out of place.
  const D3D12_RESOURCE_DESC texture = history_texture->GetDesc();
  if (texture.Height != Height(history) || texture.Width != Width(history)) {
    throw Exception(kStatusInvalidShape) << "History size differs from the size at create";
  }

  const uint32_t height = Height(history);
  const uint32_t width = Width(history);
  // Dims, then strides in elements. For 1080 x 1920 the strides are {6220800, 2073600, 1920, 1},
  // so channel c at row y, column x lies at c * 2073600 + y * 1920 + x. The leading dimension is
  // set to 1 whatever the batch.
  copy_constants = {{1, 3, height, width}, {3 * height * width, height * width, width, 1}};
  std::vector<uint8_t> copy_code =
      CompileShader(kCopyToTextureShader, KernelMacros(history.dtype), api);
  copy_kernel = std::make_unique<ComputeKernel>(context.device, std::move(copy_code), api);
  // register order: b0, u1, u2
  copy_kernel->AddRootConstants(kCopyConstantCount);
  copy_kernel->AddBufferUav(context.input_resources[0], ElementCount(history), ViewFormat(history));
  // The same texture is bound for writing here and for reading in the reprojection kernel; it is
  // the only link between the two passes.
  copy_kernel->AddTextureUav(history_texture.Get());
  // This kernel must take its descriptors before the other one, because Dispatch finds the second
  // range by skipping this kernel's binding count. The count is read once the views have been
  // added.
  copy_kernel->Finalize(kReprojectHistoryShader.name,
                        context.allocate_descriptors(copy_kernel->binding_count()));

  // Initialised by position, width before height, the reverse of the copy constants. A 960 x 540
  // velocity gives {960, 540, 1920, 1080} followed by the reciprocals in the same order; a swapped
  // pair would still compile.
  reproject_constants = {Width(velocity), Height(velocity), Width(color), Height(color),
                         Reciprocal(Width(velocity)), Reciprocal(Height(velocity)),
                         Reciprocal(Width(color)), Reciprocal(Height(color))};
  std::vector<uint8_t> reproject_code =
      CompileShader(kReprojectHistoryShader, KernelMacros(history.dtype), api);
  reproject_kernel = std::make_unique<ComputeKernel>(context.device, std::move(reproject_code), api);
  // register order: b0, t1, u2, u3, u4, then the sampler at s5
  reproject_kernel->AddRootConstants(kReprojectConstantCount);
  reproject_kernel->AddTextureSrv(history_texture.Get());
  // Velocity is an input but is bound as an unordered access view like the outputs, so the tensor
  // buffers are all used through the same kind of view.
  reproject_kernel->AddBufferUav(context.input_resources[1], ElementCount(velocity), ViewFormat(velocity));
  reproject_kernel->AddBufferUav(context.output_resources[0], ElementCount(color), ViewFormat(color));
  reproject_kernel->AddBufferUav(context.output_resources[1], ElementCount(mask), ViewFormat(mask));
  reproject_kernel->AddStaticSampler(HistorySampler());
  reproject_kernel->Finalize(kReprojectHistoryShader.name,
                             context.allocate_descriptors(reproject_kernel->binding_count()));
  // Set last, once both kernels are finalised.
  prepared = true;
}

void ReprojectHistoryOp::Dispatch(const OpDispatchContext& context) {
  CheckDispatchable(kName, prepared, context);
  // The copy goes first because the reprojection samples what it writes. The group grid is x then
  // y, hence width (index 3) before height (index 2).
  copy_kernel->RecordDispatch(context.command_list, &copy_constants, context.gpu_descriptors,
                              GroupCount(copy_constants.dims_nchw[3]),
                              GroupCount(copy_constants.dims_nchw[2]), 1);
  // Called once after each recorded dispatch, so this call falls between the write to the texture
  // and the pass that reads it.
  context.on_dispatched();
  // The reprojection kernel's slots were handed out right after the copy kernel's. One thread
  // per output pixel.
  reproject_kernel->RecordDispatch(context.command_list, &reproject_constants,
                                   context.gpu_descriptors + copy_kernel->binding_count(),
                                   GroupCount(reproject_constants.dst_width),
                                   GroupCount(reproject_constants.dst_height), 1);
  context.on_dispatched();
}

}  // namespace qvx::taau::details
