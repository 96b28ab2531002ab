/*
 * Holds the operator table and the checks that stand between a request and a run. A name is looked
 * up to an OperatorSpec, InputInfo turns each input shape into a boundary record, and CheckCreate
 * hands those records to the operator's own create checks, whose declared outputs also supply the
 * shapes in OutputShapes. Refusals by these checks are thrown as ToolError or the OperatorError
 * derived from it.
 */
#include "tools/run/operators.h"

#include <limits>

#include "host/plugin_library.h"
#include "ops/reproject_history.h"
#include "ops/unjitter_color.h"
#include "ops/upsample.h"
#include "plugin/errors.h"
#include "tools/io/files.h"

namespace qvx::taau::host {

const std::vector<OperatorSpec>& Operators() {
  // Built on the first call and kept until the program ends, so references handed out by
  // FindOperator stay valid.
  static const std::vector<OperatorSpec> kOperators = {
      {kUnjitterColor, "unjitter", {"color", "jitter"}, {"unjittered_color"}, "unjitter_color"},
      {kUpsample, "upsample", {"color", "jitter"}, {"upsampled_color", "temporal_weight"}, "upsample"},
      {kReprojectHistory, "reproject", {"history_color", "velocity"}, {"reprojected_color", "onscreen_mask"},
       "reproject_history"},
  };
  return kOperators;
}

const OperatorSpec& FindOperator(std::string_view name) {
  std::string known;
  for (const OperatorSpec& op : Operators()) {
    // Matches are exact, case included. The list of known names grows along the way and is
    // complete once nothing has matched.
    if (op.name == name || op.alias == name || op.method == name) return op;
    known += std::string(known.empty() ? "" : ", ") + std::string(op.name) + " (" + std::string(op.alias) + ")";
  }
  throw ToolError("unknown operator '" + std::string(name) + "'; known operators: " + known);
}

void RequireOperators(const PluginLibrary& library) {
  std::string wanted;
  for (const OperatorSpec& op : Operators()) {
    const RegisteredOp* registered = library.registry().Find(op.name);
    // One operator with kernels is enough: a library that registers only some of the three passes.
    if (registered != nullptr && registered->has_kernels) return;
    wanted += std::string(wanted.empty() ? "" : ", ") + std::string(op.name);
  }
  std::string got;
  // Operators without kernels are listed too, so a wanted name can appear here and still be
  // refused.
  for (const RegisteredOp& op : library.operators()) got += (got.empty() ? "" : ", ") + op.name;
  throw ToolError(PathToUtf8(library.path()) + " registers none of " + wanted + " with kernels (qvxPluginInit returned " +
                  std::to_string(library.init_result()) + "; registered: " + (got.empty() ? "nothing" : got) + ")");
}

// The base is initialized before the members, so its message is put together while op and message
// still hold their text; the moves come after.
OperatorError::OperatorError(std::string op, std::string stage, int32_t status, std::string message)
    : ToolError(op + " " + stage + " failed with status " + std::to_string(status) + ": " + message),
      op_(std::move(op)),
      status_(status),
      detail_(std::move(message)) {}

details::TensorInfo InputInfo(const OperatorSpec& op, size_t input, const std::vector<uint64_t>& shape,
                              int32_t dtype) {
  const size_t rank = shape.size();
  const std::string what = std::string(op.name) + ": input " + std::to_string(input) + " of shape " + ShapeText(shape);
  // Must come before the loop below: with rank 5, 4 - rank would wrap around as an unsigned value
  // and index far outside dims.
  if (rank > 4) throw ToolError(what + " has more than 4 extents");
  details::TensorInfo info{dtype, details::kLayoutNCHW, {1, 1, 1, 1}, 0};
  for (size_t i = 0; i < rank; ++i) {
    if (shape[i] > std::numeric_limits<uint32_t>::max()) throw ToolError(what + " has an extent beyond 32 bits");
    // Extents are aligned to the right: {3, 144, 256} has rank 3 and fills dims[1] to dims[3],
    // giving {1, 3, 144, 256}. An empty shape stays all 1s.
    info.dims[4 - rank + i] = static_cast<uint32_t>(shape[i]);
  }
  return info;
}

void CheckInputs(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                 const std::vector<std::string>& names) {
  if (inputs.size() != op.inputs.size()) {
    std::string roles;
    for (std::string_view role : op.inputs) roles.append(" ").append(role).append(".npy");
    throw ToolError(std::string(op.name) + " takes " + std::to_string(op.inputs.size()) +
                    " input files (" + roles.substr(1) + "), got " + std::to_string(inputs.size()));
  }
  // names is indexed alongside inputs, so it needs at least as many entries.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (op.inputs[i] == "jitter") {
      RequireJitter(inputs[i], names[i]);
    } else {
      std::string role(op.inputs[i]);
      for (char& c : role) {
        if (c == '_') c = ' ';
      }
      RequireNchw(inputs[i], names[i], role);
    }
  }
}

int32_t DTypeCode(NpyDType dtype) {
  return dtype == NpyDType::kFloat16 ? details::kDTypeFloat16 : details::kDTypeFloat32;
}

// A code other than float16 reads as float32.
NpyDType NpyDTypeOf(int32_t code) { return code == details::kDTypeFloat16 ? NpyDType::kFloat16 : NpyDType::kFloat32; }

details::DeclaredOutputs CheckCreate(const OperatorSpec& op, const std::vector<details::TensorInfo>& inputs) {
  details::DeclaredOutputs outputs;
  try {
    if (op.name == kUnjitterColor) {
      outputs = details::UnjitterColorOp::CheckInputs(inputs.at(0));
    } else if (op.name == kUpsample) {
      outputs = details::UpsampleOp::CheckInputs(inputs.at(0));
    } else {
      // Reached by elimination, so op has to be one of the table's specs. Unlike the other two,
      // this check needs both records.
      outputs = details::ReprojectHistoryOp::CheckInputs(inputs.at(0), inputs.at(1));
    }
  } catch (const details::Exception& e) {
    // The status and message pass through unchanged; only the operator's name and the stage are
    // added.
    throw OperatorError(std::string(op.name), "create", e.code(), e.what());
  }
  return outputs;
}

details::DeclaredOutputs CheckCreate(const OperatorSpec& op, const std::vector<NpyArray>& inputs, NpyDType dtype) {
  std::vector<details::TensorInfo> infos;
  for (size_t i = 0; i < inputs.size(); ++i) infos.push_back(InputInfo(op, i, inputs[i].shape, DTypeCode(dtype)));
  return CheckCreate(op, infos);
}

std::vector<uint64_t> DeclaredShape(const details::TensorInfo& info) {
  return {info.dims[0], info.dims[1], info.dims[2], info.dims[3]};
}

std::vector<std::vector<uint64_t>> OutputShapes(const OperatorSpec& op, std::span<const std::vector<uint64_t>> inputs,
                                                int32_t dtype) {
  std::vector<details::TensorInfo> infos;
  for (size_t i = 0; i < inputs.size(); ++i) infos.push_back(InputInfo(op, i, inputs[i], dtype));
  const details::DeclaredOutputs declared = CheckCreate(op, infos);
  std::vector<std::vector<uint64_t>> shapes;
  // Each shape has four extents even when the inputs had fewer, because the records were padded.
  for (const details::TensorInfo& info : declared.view()) shapes.push_back(DeclaredShape(info));
  return shapes;
}

}  // namespace qvx::taau::host
