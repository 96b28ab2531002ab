// The operators on the CPU: the reference implementations of their shaders, with the shape
// checks of the operators' create, so that a machine without a GPU makes the same numbers.
#pragma once

#include "tools/run/operators.h"

namespace qvx::taau::host {

// The operator's create checks on the records of its inputs, before any data is read: throws
// OperatorError with the status and message the operator's create would report.
void CheckCreate(const OperatorSpec& op, const std::vector<details::TensorInfo>& inputs);

class ReferenceRunner : public OperatorRunner {
 public:
  std::vector<NpyArray> Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                            NpyDType dtype) override;
  std::string Description() const override { return "CPU reference"; }
};

}  // namespace qvx::taau::host
