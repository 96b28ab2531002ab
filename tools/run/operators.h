// The three operators as the tool sees them: names, roles of inputs and outputs, and the
// interface of what runs them (the GPU through the plug-in, or the CPU reference).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ops/declared_outputs.h"
#include "plugin/records.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {

class PluginLibrary;

struct OperatorSpec {
  std::string_view name;       // as registered by the plug-in
  std::string_view alias;      // short name accepted on the command line
  std::vector<std::string_view> inputs;   // roles, in input order
  std::vector<std::string_view> outputs;  // roles, in output order; file names add ".npy"
  std::string_view method;     // the Python session's method that runs it
};

const std::vector<OperatorSpec>& Operators();
// By registered name, alias or method name; throws ToolError listing the known operators.
const OperatorSpec& FindOperator(std::string_view name);

inline constexpr std::string_view kUnjitterColor = "ORXTAAUUnjitterColor";
inline constexpr std::string_view kUpsample = "ORXTAAUUpsample";
inline constexpr std::string_view kReprojectHistory = "ORXTAAUReprojectHistory";

// An operator that reported an error: its name, the callback (stage), the status code and
// the message.
class OperatorError : public ToolError {
 public:
  OperatorError(std::string op, std::string stage, int32_t status, std::string message);
  const std::string& op() const { return op_; }
  int32_t status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string op_;
  int32_t status_;
  std::string detail_;
};

// Throws ToolError naming the library and what qvxPluginInit returned when it registered none of
// the three operators with kernels (every call would fail with "not registered").
void RequireOperators(const PluginLibrary& library);

// Runs one operator on arrays of the given element type (inputs are converted to it) and
// returns its outputs in order, as arrays of that type.
class OperatorRunner {
 public:
  virtual ~OperatorRunner() = default;
  virtual std::vector<NpyArray> Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                                    NpyDType dtype) = 0;
  // "GPU (stand-in over Vulkan)", "CPU reference"
  virtual std::string Description() const = 0;
};

// The element type code of the boundary for a tensor file's element type, and back.
int32_t DTypeCode(NpyDType dtype);
NpyDType NpyDTypeOf(int32_t code);

// The record an operator is handed for input number `input`: its shape as NCHW, padded with
// leading 1s, and the element type code. Throws ToolError naming the operator and the input for
// more than four extents or an extent beyond 32 bits.
details::TensorInfo InputInfo(const OperatorSpec& op, size_t input, const std::vector<uint64_t>& shape,
                              int32_t dtype);

// The checks the tool makes before running: count of inputs, NCHW rank, two jitter values.
void CheckInputs(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                 const std::vector<std::string>& names);

// The operator's own create checks on the records of its inputs, before any data is read: only
// shapes are needed, no values. Returns the outputs create declares for them, in order, with the
// planes a dispatch writes (details::WrittenElements); throws OperatorError with the status and
// message the operator's create reports.
details::DeclaredOutputs CheckCreate(const OperatorSpec& op, const std::vector<details::TensorInfo>& inputs);
// The same on arrays that passed CheckInputs, run in dtype.
details::DeclaredOutputs CheckCreate(const OperatorSpec& op, const std::vector<NpyArray>& inputs, NpyDType dtype);
// A declared output's extents, N, C, H, W.
std::vector<uint64_t> DeclaredShape(const details::TensorInfo& info);
// The shapes of the outputs create declares for inputs of these shapes in dtype (kDTypeFloat32
// or kDTypeFloat16); throws as InputInfo and CheckCreate do.
std::vector<std::vector<uint64_t>> OutputShapes(const OperatorSpec& op, std::span<const std::vector<uint64_t>> inputs,
                                                int32_t dtype);

}  // namespace qvx::taau::host
