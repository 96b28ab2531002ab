#include "ops/unjitter_color.h"

#include "plugin/errors.h"

namespace qvx::taau::details {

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

void UnjitterColorOp::Create(const OpCreateContext&) {
  throw Exception(kStatusInternal) << "not implemented";
}

void UnjitterColorOp::Prepare(const OpPrepareContext&) {
  throw Exception(kStatusInternal) << "not implemented";
}

void UnjitterColorOp::Dispatch(const OpDispatchContext&) {
  throw Exception(kStatusInternal) << "not implemented";
}

}  // namespace qvx::taau::details
