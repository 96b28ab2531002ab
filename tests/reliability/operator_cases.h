// One small, deterministic run of each operator with its expected outputs from the CPU
// references, and the host-side steps the fault sweep and the soak share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace qvx::taau::reliability {

using details::TensorInfo;

struct OperatorCase {
  std::string op;  // registered name
  int32_t dtype = details::kDTypeFloat32;
  std::vector<host::TensorValue> inputs;
  std::vector<TensorInfo> input_infos() const;
  // on_dispatched calls of one dispatch callback.
  uint32_t kernels = 1;
  // Source names of the shaders a prepare compiles, in compile order.
  std::vector<std::string> shader_names;
  // Per output, every element: the reference value and how far the GPU may be from it.
  std::vector<std::vector<float>> expected;
  std::vector<std::vector<float>> tolerance;
};

// seed varies the values; sizes are small but cover idle threads of the last group.
OperatorCase ReprojectHistoryCase(int32_t dtype, uint32_t height, uint32_t width, uint32_t seed);
OperatorCase UnjitterColorCase(int32_t dtype, uint32_t height, uint32_t width, uint32_t seed);
OperatorCase UpsampleCase(int32_t dtype, uint32_t height, uint32_t width, uint32_t seed);
OperatorCase MakeCase(const std::string& op, int32_t dtype, uint32_t height, uint32_t width, uint32_t seed);

inline const char* TypeName(int32_t dtype) { return dtype == details::kDTypeFloat16 ? "float16" : "float32"; }

// outputs (as read back) against the case's expectation; names the first mismatches.
::testing::AssertionResult MatchesReference(const OperatorCase& c, const std::vector<std::vector<float>>& outputs);

// The case's input tensors on the host's device, uploaded.
struct CaseInputs {
  std::vector<host::Tensor> tensors;
  std::vector<host::Tensor*> pointers;
};
CaseInputs UploadInputs(host::Host& host, const OperatorCase& c);

// Every output tensor of instance, read back (submit first).
std::vector<std::vector<float>> ReadOutputs(host::OperatorInstance& instance);

}  // namespace qvx::taau::reliability
