#include "ops/upsample.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "gpu/shader_compiler.h"
#include "gpu/shader_source.h"
#include "ops/create_check.h"
#include "ops/dispatch_check.h"
#include "plugin/errors.h"

namespace qvx::taau::details {
namespace {

// The jitter is two values, x then y, whatever its own record says.
constexpr uint32_t kJitterElementCount = 2;
// Channel planes of image 0 the shader reads and writes.
constexpr uint32_t kNumChannels = 3;
// exp(x) = exp2(x log2(e)): the Gaussian's factor (sigma 0.47 input pixels) for exp2.
constexpr float kExpInputFactor = -0.5f / (0.47f * 0.47f);
constexpr float kExp2InputFactor = kExpInputFactor * 1.44269504088896341f;
// Largest extent whose doubling fits in 32 bits.
constexpr uint32_t kMaxDoublableExtent = UINT32_MAX / 2;

// input's dims with the given channel count and doubled height and width (read as NCHW).
TensorInfo DoubledRecord(const TensorInfo& input, uint32_t channels) {
  return TensorInfo{input.dtype, input.layout,
                    {input.dims[0], channels, 2 * input.dims[2], 2 * input.dims[3]}, 0};
}

}  // namespace

void UpsampleOp::InferTypes(const TypeInferenceContext& context) {
  if (context.input_count != 2) {
    context.report_error(kStatusInvalidInput, "Expected 2 inputs: current frame color and jitter");
    return;
  }
  const TensorInfo& color = context.inputs[0];
  if (color.dtype != kDTypeFloat32 && color.dtype != kDTypeFloat16) {
    context.report_error(kStatusInvalidInput, "Expected float32 or float16");
    return;
  }
  // Upsampled colour, then temporal weight; the colour's layout passes through unchecked.
  context.set_output_type(color.dtype, color.layout);
  context.set_output_type(color.dtype, color.layout);
}

void UpsampleOp::CheckInputs(const TensorInfo& color) {
  // The shader indexes every tensor with 32-bit integers, output planes included (also when a
  // zero extent leaves the tensors empty).
  const bool doubling_fits = color.dims[2] <= kMaxDoublableExtent && color.dims[3] <= kMaxDoublableExtent;
  const TensorInfo upsampled = DoubledRecord(color, color.dims[1]);
  const TensorInfo temporal_weight = DoubledRecord(color, 1);
  const bool plane_fits = uint64_t{upsampled.dims[2]} * upsampled.dims[3] <= UINT32_MAX;
  if (!doubling_fits || !plane_fits || !ElementCountFits32(color) || !ElementCountFits32(upsampled) ||
      !ElementCountFits32(temporal_weight)) {
    throw Exception(kStatusInvalidShape) << "Tensor too large: element count exceeds 32 bits";
  }
  CheckNotEmpty(kName, "color", color);
  CheckLayout(kName, "color", color);
  // The grid of Dispatch: one thread per input pixel.
  CheckGroupCount(kName, "color width", color.dims[3], kGroupSize);
  CheckGroupCount(kName, "color height", color.dims[2], kGroupSize);
}

void UpsampleOp::Create(const OpCreateContext& context) {
  const TensorInfo& color = context.inputs[0];
  CheckInputs(color);
  const TensorInfo upsampled = DoubledRecord(color, color.dims[1]);
  const TensorInfo temporal_weight = DoubledRecord(color, 1);
  // dims read as NCHW for either layout code.
  constants = {color.dims[2], color.dims[3], upsampled.dims[2], upsampled.dims[3], 0, 0, 0, kExp2InputFactor};
  context.declare_output(&upsampled);
  context.declare_output(&temporal_weight);
}

void UpsampleOp::Prepare(const OpPrepareContext& context) {
  prepared = false;
  const TensorInfo& color = context.inputs[0];
  const TensorInfo& upsampled = context.outputs[0];
  const TensorInfo& temporal_weight = context.outputs[1];
  const PlatformApi& api = platform != nullptr ? *platform : kPlatformApi;

  ShaderMacros macros;
  DefineTypeMacro(macros, "DATA_TYPE", color.dtype, 1);
  DefineUintMacro(macros, "GROUP_SIZE", kGroupSize);
  std::vector<uint8_t> code = CompileShader(kUpsampleShader, macros, api);
  kernel = std::make_unique<ComputeKernel>(context.device, std::move(code), api);

  const uint32_t src_plane_size = constants.src_height * constants.src_width;
  const uint32_t dst_plane_size = constants.dst_height * constants.dst_width;
  constants.input_planes = HeldPlanes(ElementCount(color), src_plane_size, kNumChannels);
  constants.upsampled_planes = HeldPlanes(ElementCount(upsampled), dst_plane_size, kNumChannels);
  constants.weight_planes = HeldPlanes(ElementCount(temporal_weight), dst_plane_size, 1);

  // One format for every view: the jitter and both outputs take the colour's element type.
  const DXGI_FORMAT format = BufferFormat(color.dtype);
  // register order: b0, u1, u2, u3, u4
  kernel->AddRootConstants(kUpsampleConstantCount);
  kernel->AddBufferUav(context.input_resources[0], ElementCount(color), format);
  kernel->AddBufferUav(context.input_resources[1], kJitterElementCount, format);
  kernel->AddBufferUav(context.output_resources[0], ElementCount(upsampled), format);
  kernel->AddBufferUav(context.output_resources[1], ElementCount(temporal_weight), format);
  kernel->Finalize(kUpsampleShader.name, context.allocate_descriptors(kernel->binding_count()));
  prepared = true;
}

void UpsampleOp::Dispatch(const OpDispatchContext& context) {
  CheckDispatchable(kName, prepared, context);
  // The grid covers the input: each thread writes the 2 x 2 outputs of one input pixel.
  kernel->RecordDispatch(context.command_list, &constants, context.gpu_descriptors,
                         GroupCount(constants.src_width), GroupCount(constants.src_height), 1);
  context.on_dispatched();
}

}  // namespace qvx::taau::details
