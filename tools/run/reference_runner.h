// The operators on the CPU: the reference implementations of their shaders, with the shape
// checks of the operators' create, so that a machine without a GPU makes the same numbers.
#pragma once

#include "tools/run/operators.h"

namespace qvx::taau::host {

class ReferenceRunner : public OperatorRunner {
 public:
  std::vector<NpyArray> Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                            NpyDType dtype) override;
  std::string Description() const override { return "CPU reference"; }
};

}  // namespace qvx::taau::host
