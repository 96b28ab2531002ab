#include "ops/unjitter_color.h"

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
// Pixels one thread computes, one above the other (kRows in the shader).
constexpr uint32_t kStripRows = 4;

}  // namespace

void UnjitterColorOp::InferTypes(const TypeInferenceContext& context) {
  if (context.input_count != 2) {
    context.report_error(kStatusInvalidInput, "Expected 2 inputs: current frame color and jitter");
    return;
  }
  const TensorInfo& color = context.inputs[0];
  if (color.dtype != kDTypeFloat32 && color.dtype != kDTypeFloat16) {
    context.report_error(kStatusInvalidInput, "Expected float32 or float16");
    return;
  }
  // The jitter input is taken as it is; the colour's layout passes through unchecked.
  context.set_output_type(color.dtype, color.layout);
}

void UnjitterColorOp::CheckInputs(const TensorInfo& color) {
  // The shader indexes the colour with 32-bit integers, planes included (also when a zero
  // extent leaves the tensor empty).
  const bool plane_fits = uint64_t{color.dims[2]} * color.dims[3] <= UINT32_MAX;
  if (!plane_fits || !ElementCountFits32(color)) {
    throw Exception(kStatusInvalidShape) << "Tensor too large: element count exceeds 32 bits";
  }
  CheckNotEmpty(kName, "color", color);
  CheckLayout(kName, "color", color);
  // The grid of Dispatch: one thread per column, kStripRows rows each.
  CheckGroupCount(kName, "color width", color.dims[3], kGroupSize);
  CheckGroupCount(kName, "color height", color.dims[2], kGroupSize * kStripRows);
}

void UnjitterColorOp::Create(const OpCreateContext& context) {
  const TensorInfo& color = context.inputs[0];
  CheckInputs(color);
  const TensorInfo unjittered{color.dtype, color.layout,
                              {color.dims[0], color.dims[1], color.dims[2], color.dims[3]}, 0};
  // dims read as NCHW for either layout code.
  constants = {color.dims[2], color.dims[3], 0, 0};
  context.declare_output(&unjittered);
}

void UnjitterColorOp::Prepare(const OpPrepareContext& context) {
  prepared = false;
  const TensorInfo& color = context.inputs[0];
  const TensorInfo& unjittered = context.outputs[0];
  const PlatformApi& api = platform != nullptr ? *platform : kPlatformApi;

  ShaderMacros macros;
  DefineTypeMacro(macros, "DATA_TYPE", color.dtype, 1);
  DefineUintMacro(macros, "GROUP_SIZE", kGroupSize);
  std::vector<uint8_t> code = CompileShader(kUnjitterColorShader, macros, api);
  kernel = std::make_unique<ComputeKernel>(context.device, std::move(code), api);

  const uint32_t plane_size = constants.height * constants.width;
  constants.input_planes = HeldPlanes(ElementCount(color), plane_size, kNumChannels);
  constants.output_planes = HeldPlanes(ElementCount(unjittered), plane_size, kNumChannels);

  // One format for every view: the jitter and the output take the colour's element type.
  const DXGI_FORMAT format = BufferFormat(color.dtype);
  // register order: b0, u1, u2, u3
  kernel->AddRootConstants(kUnjitterConstantCount);
  kernel->AddBufferUav(context.input_resources[0], ElementCount(color), format);
  kernel->AddBufferUav(context.input_resources[1], kJitterElementCount, format);
  kernel->AddBufferUav(context.output_resources[0], ElementCount(unjittered), format);
  kernel->Finalize(kUnjitterColorShader.name, context.allocate_descriptors(kernel->binding_count()));
  prepared = true;
}

void UnjitterColorOp::Dispatch(const OpDispatchContext& context) {
  CheckDispatchable(kName, prepared, context);
  // One thread per column of up to kStripRows pixels; the rows rounded up without overflow.
  kernel->RecordDispatch(context.command_list, &constants, context.gpu_descriptors,
                         GroupCount(constants.width),
                         GroupCount(constants.height / kStripRows + (constants.height % kStripRows != 0)), 1);
  context.on_dispatched();
}

}  // namespace qvx::taau::details
