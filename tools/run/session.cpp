#include "tools/run/session.h"

#include <algorithm>
#include <cstring>

#include "host/host_error.h"
#include "host/tensor.h"

namespace qvx::taau::python {
namespace {

using host::OperatorError;
using host::TensorInfo;
using host::ToolError;

bool SameInfo(const TensorInfo& a, const TensorInfo& b) {
  return a.dtype == b.dtype && a.layout == b.layout && std::equal(std::begin(a.dims), std::end(a.dims), b.dims);
}

// Throws the first thing log holds: the operator's own report, or what the host noticed.
void ThrowIfReported(const OperatorSpec& op, const host::CallLog& log) {
  if (!log.reports.empty()) {
    const host::Report& report = log.reports.front();
    throw OperatorError(std::string(op.name), host::StageName(report.stage), report.status, report.message);
  }
  if (!log.host_errors.empty()) throw ToolError(log.Describe(op.name));
}

// Elements the operator does not write hold the host's sentinel; they come back as 0, as the
// CPU reference leaves them.
void ZeroSentinels(std::vector<uint8_t>& bytes, int32_t dtype) {
  const bool half = dtype == host::kDTypeFloat16;
  const size_t size = half ? sizeof host::kSentinelFloat16 : sizeof host::kSentinelFloat32;
  const void* sentinel = half ? static_cast<const void*>(&host::kSentinelFloat16) : &host::kSentinelFloat32;
  for (size_t i = 0; i + size <= bytes.size(); i += size) {
    if (std::memcmp(&bytes[i], sentinel, size) == 0) std::memset(&bytes[i], 0, size);
  }
}

std::vector<TensorInfo> InfosOf(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes,
                                int32_t dtype) {
  std::vector<TensorInfo> infos;
  for (size_t i = 0; i < shapes.size(); ++i) infos.push_back(host::InputInfo(op, i, shapes[i], dtype));
  return infos;
}

}  // namespace

GpuSession::GpuSession(const std::filesystem::path& plugin_path) try : host_(plugin_path) {
  host::RequireOperators(host_.library());
} catch (const host::HostError& e) {
  throw ToolError(std::string("cannot start the GPU host: ") + e.what());
}

GpuSession::~GpuSession() = default;

void GpuSession::Retire(std::string_view op) {
  const auto it = prepared_.find(op);
  if (it == prepared_.end()) return;
  if (it->second.instance) retired_prepares_[op] += it->second.instance->prepared();
  prepared_.erase(it);
}

GpuSession::Prepared& GpuSession::Ready(const OperatorSpec& op, const std::vector<TensorInfo>& inputs) {
  const auto found = prepared_.find(op.name);
  if (found != prepared_.end() &&
      std::equal(inputs.begin(), inputs.end(), found->second.inputs.begin(), found->second.inputs.end(), SameInfo)) {
    return found->second;
  }
  Retire(op.name);

  ThrowIfReported(op, host_.InferTypes(op.name, inputs));
  Prepared& prepared = prepared_[op.name];
  try {
    prepared.inputs = inputs;
    // Create first: it checks the shapes before any tensor is made for them.
    prepared.instance = host_.Create(op.name, inputs);
    ThrowIfReported(op, prepared.instance->log());
    if (!prepared.instance->created()) throw ToolError(std::string(op.name) + ": create returned null without a report");
    for (const TensorInfo& info : inputs) prepared.tensors.emplace_back(host_.device(), info);
    std::vector<host::Tensor*> tensors;
    for (host::Tensor& tensor : prepared.tensors) tensors.push_back(&tensor);
    prepared.instance->Prepare(tensors);
    ThrowIfReported(op, prepared.instance->log());
  } catch (...) {
    // Nothing half-built stays: the next call starts again from create.
    Retire(op.name);
    throw;
  }
  return prepared;
}

void GpuSession::Check(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes, int32_t dtype) {
  const std::vector<TensorInfo> infos = InfosOf(op, shapes, dtype);
  try {
    Ready(op, infos);
  } catch (const host::HostError& e) {
    Retire(op.name);
    throw ToolError(std::string(op.name) + ": host failure: " + e.what());
  }
}

std::vector<OutputArray> GpuSession::Run(const OperatorSpec& op, std::span<const InputArray> inputs, int32_t dtype) {
  std::vector<TensorInfo> infos;
  for (size_t i = 0; i < inputs.size(); ++i) infos.push_back(host::InputInfo(op, i, inputs[i].shape, dtype));
  try {
    Prepared& prepared = Ready(op, infos);
    for (size_t i = 0; i < inputs.size(); ++i) prepared.tensors[i].UploadBytes(inputs[i].bytes);
    if (!prepared.instance->Dispatch()) {
      const host::CallLog log = prepared.instance->log();
      Retire(op.name);
      ThrowIfReported(op, log);
    }
    host_.device().Submit();

    std::vector<OutputArray> outputs;
    const std::vector<TensorInfo>& declared = prepared.instance->outputs();
    for (size_t i = 0; i < declared.size(); ++i) {
      OutputArray& out = outputs.emplace_back();
      out.shape.assign(std::begin(declared[i].dims), std::end(declared[i].dims));
      out.bytes = prepared.instance->output_tensors()[i].ReadBytes();
      out.bytes.resize(host::ExtentProduct(declared[i]) * host::ElementSize(dtype));
      ZeroSentinels(out.bytes, dtype);
    }
    return outputs;
  } catch (const host::HostError& e) {
    Retire(op.name);
    throw ToolError(std::string(op.name) + ": host failure: " + e.what());
  }
}

uint64_t GpuSession::PrepareCount(const OperatorSpec& op) const {
  uint64_t count = 0;
  if (const auto it = retired_prepares_.find(op.name); it != retired_prepares_.end()) count += it->second;
  if (const auto it = prepared_.find(op.name); it != prepared_.end() && it->second.instance) {
    count += it->second.instance->prepared();
  }
  return count;
}

void ReferenceSession::Check(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes,
                             int32_t dtype) {
  host::CheckCreate(op, InfosOf(op, shapes, dtype));
}

std::vector<OutputArray> ReferenceSession::Run(const OperatorSpec& op, std::span<const InputArray> inputs,
                                               int32_t dtype) {
  std::vector<std::vector<uint64_t>> shapes;
  for (const InputArray& input : inputs) shapes.push_back(input.shape);
  host::CheckCreate(op, InfosOf(op, shapes, dtype));
  std::vector<OutputArray> outputs;
  std::vector<std::span<uint8_t>> spans;
  for (std::vector<uint64_t>& shape : host::OutputShapes(op, shapes)) {
    size_t count = 1;
    for (const uint64_t e : shape) count *= static_cast<size_t>(e);
    outputs.push_back({std::move(shape), std::vector<uint8_t>(count * host::ElementSize(dtype))});
  }
  for (OutputArray& out : outputs) spans.push_back(out.bytes);
  RunInto(op, inputs, dtype, spans);
  return outputs;
}

bool ReferenceSession::RunInto(const OperatorSpec& op, std::span<const InputArray> inputs, int32_t dtype,
                               std::span<const std::span<uint8_t>> outputs) {
  std::vector<host::ElementView> views;
  for (const InputArray& input : inputs) views.push_back({input.shape, input.bytes});
  runner_.RunElements(op, views, dtype, outputs);
  return true;
}

}  // namespace qvx::taau::python
