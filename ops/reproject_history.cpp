#include "ops/reproject_history.h"

#include "plugin/errors.h"

namespace qvx::taau::details {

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
  context.set_output_type(history.dtype, history.layout);
}

void ReprojectHistoryOp::Create(const OpCreateContext&) {
  throw Exception(kStatusInternal) << "not implemented";
}

void ReprojectHistoryOp::Prepare(const OpPrepareContext&) {
  throw Exception(kStatusInternal) << "not implemented";
}

void ReprojectHistoryOp::Dispatch(const OpDispatchContext&) {
  throw Exception(kStatusInternal) << "not implemented";
}

}  // namespace qvx::taau::details
