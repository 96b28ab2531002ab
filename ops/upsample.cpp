#include "ops/upsample.h"

#include "plugin/errors.h"

namespace qvx::taau::details {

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

void UpsampleOp::Create(const OpCreateContext&) {
  throw Exception(kStatusInternal) << "not implemented";
}

void UpsampleOp::Prepare(const OpPrepareContext&) {
  throw Exception(kStatusInternal) << "not implemented";
}

void UpsampleOp::Dispatch(const OpDispatchContext&) {
  throw Exception(kStatusInternal) << "not implemented";
}

}  // namespace qvx::taau::details
