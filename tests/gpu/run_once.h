// One whole call of an operator through the reference host, for the GPU tests: infer_types,
// create, prepare, dispatch_count dispatches, one submission, the readback of every output
// element (sentinels included: the tests look for elements a shader did or did not write) and
// destroy, stopping after the first stage that reports. The tools keep operators prepared
// across calls instead (tools/run/session.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace qvx::taau::gpu_tests {

using host::CallLog;
using host::Host;
using host::InferResult;
using host::OperatorInstance;
using host::OutputType;
using host::Tensor;
using host::TensorInfo;
using host::TensorValue;

struct RunOptions {
  uint32_t dispatch_count = 1;  // dispatch callbacks recorded before the one submission
};

struct RunResult : CallLog {
  std::vector<OutputType> output_types;     // set_output_type calls of infer_types
  std::vector<TensorInfo> output_infos;     // declare_output calls of create
  std::vector<std::vector<float>> outputs;  // read back after the dispatches; empty if the run stopped earlier
  uint32_t dispatched = 0;                  // on_dispatched calls
};

inline RunResult RunOnce(Host& host, std::string_view op, const std::vector<TensorValue>& inputs,
                         const RunOptions& options = {}) {
  RunResult result;
  std::vector<TensorInfo> infos;
  for (const TensorValue& input : inputs) infos.push_back(input.info);

  InferResult inferred = host.InferTypes(op, infos);
  result.output_types = std::move(inferred.output_types);
  result.Append(std::move(inferred));
  if (!result.ok()) return result;

  std::unique_ptr<OperatorInstance> instance = host.Create(op, infos);
  result.output_infos = instance->outputs();
  auto finish = [&] {
    instance->Destroy();
    result.Append(CallLog(instance->log()));
    return std::move(result);
  };
  if (!instance->log().ok() || !instance->created()) {
    if (instance->log().ok()) result.host_errors.push_back("create returned null without a report");
    return finish();
  }

  // What create declared must agree with what infer_types said.
  if (result.output_infos.size() != result.output_types.size()) {
    result.host_errors.push_back("create declared " + std::to_string(result.output_infos.size()) +
                                 " outputs, infer_types " + std::to_string(result.output_types.size()));
  }
  for (size_t k = 0; k < std::min(result.output_infos.size(), result.output_types.size()); ++k) {
    const TensorInfo& declared = result.output_infos[k];
    const OutputType& inferred = result.output_types[k];
    if (declared.dtype != inferred.dtype || declared.layout != inferred.layout) {
      result.host_errors.push_back("output " + std::to_string(k) + " declared as dtype " +
                                   std::to_string(declared.dtype) + " layout " + std::to_string(declared.layout) +
                                   ", inferred as dtype " + std::to_string(inferred.dtype) + " layout " +
                                   std::to_string(inferred.layout));
    }
  }

  std::vector<Tensor> input_tensors;
  input_tensors.reserve(inputs.size());
  for (const TensorValue& input : inputs) input_tensors.push_back(host.MakeTensor(input));
  std::vector<Tensor*> input_pointers;
  for (Tensor& tensor : input_tensors) input_pointers.push_back(&tensor);
  if (!instance->Prepare(input_pointers)) return finish();

  for (uint32_t i = 0; i < options.dispatch_count; ++i) instance->Dispatch();
  host.device().Submit();
  result.dispatched = static_cast<uint32_t>(instance->dispatched());
  for (Tensor& tensor : instance->output_tensors()) result.outputs.push_back(tensor.Read());
  return finish();
}

inline RunResult RunOnce(Host& host, std::string_view op, std::vector<TensorValue> inputs, int32_t dtype,
                         const RunOptions& options = {}) {
  for (TensorValue& input : inputs) input.info.dtype = dtype;
  return RunOnce(host, op, inputs, options);
}

}  // namespace qvx::taau::gpu_tests
