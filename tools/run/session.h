// Sessions of the operators, for the Python module and taau sequence: arrays are element bytes
// in C order, and a session runs one operator on them, on the GPU through the reference host or
// on the CPU references of the shaders, keeping each operator prepared for its last shapes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "tools/run/operators.h"
#include "tools/run/reference_runner.h"

namespace qvx::taau::python {

using host::OperatorSpec;

// One input: its extents and its elements in the call's element type.
struct InputArray {
  std::vector<uint64_t> shape;
  std::span<const uint8_t> bytes;
};

struct OutputArray {
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;
};

class Session {
 public:
  virtual ~Session() = default;
  // The operator's create checks on the inputs' shapes alone, before any of their data is
  // copied: throws what Run would for those shapes. The GPU session creates and prepares the
  // operator here, for the Run that follows.
  virtual void Check(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes, int32_t dtype) = 0;
  // Runs op on inputs of dtype (kDTypeFloat32 or kDTypeFloat16) and returns its outputs in
  // order, of the same dtype. Throws host::OperatorError for what the operator reports and
  // host::ToolError for a failure of the host.
  virtual std::vector<OutputArray> Run(const OperatorSpec& op, std::span<const InputArray> inputs,
                                       int32_t dtype) = 0;
  // Runs op as Run does into outputs the caller made, of the shapes host::OutputShapes gives;
  // every element is written. A session that cannot write into the caller's memory returns
  // false and does nothing.
  virtual bool RunInto(const OperatorSpec& /*op*/, std::span<const InputArray> /*inputs*/, int32_t /*dtype*/,
                       std::span<const std::span<uint8_t>> /*outputs*/) {
    return false;
  }
  // prepare callbacks the host has made for op in this session.
  virtual uint64_t PrepareCount(const OperatorSpec& op) const = 0;
};

// The plug-in on the host's device. Each operator stays created and prepared for the inputs
// it last ran on; a new shape or dtype destroys it and creates and prepares it again.
class GpuSession : public Session {
 public:
  // Throws host::ToolError when the plug-in or the device cannot be set up.
  explicit GpuSession(const std::filesystem::path& plugin_path);
  ~GpuSession() override;

  void Check(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes, int32_t dtype) override;
  std::vector<OutputArray> Run(const OperatorSpec& op, std::span<const InputArray> inputs,
                               int32_t dtype) override;
  uint64_t PrepareCount(const OperatorSpec& op) const override;

 private:
  // One operator ready to dispatch: its input tensors, and the instance prepared on them and on
  // its own output tensors. The instance is declared last so that it goes first.
  struct Prepared {
    std::vector<host::TensorInfo> inputs;
    std::vector<host::Tensor> tensors;
    std::unique_ptr<host::OperatorInstance> instance;
  };

  Prepared& Ready(const OperatorSpec& op, const std::vector<host::TensorInfo>& inputs);
  void Retire(std::string_view op);

  host::Host host_;
  std::map<std::string_view, Prepared> prepared_;
  // prepare calls of instances already destroyed.
  std::map<std::string_view, uint64_t> retired_prepares_;
};

// The CPU references, through the tool's reference runner: the same shape checks and
// messages as the operators' create, no device.
class ReferenceSession : public Session {
 public:
  explicit ReferenceSession(uint32_t threads = reference::DefaultThreadCount()) : runner_(threads) {}
  uint32_t threads() const { return runner_.threads(); }
  void Check(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes, int32_t dtype) override;
  std::vector<OutputArray> Run(const OperatorSpec& op, std::span<const InputArray> inputs,
                               int32_t dtype) override;
  bool RunInto(const OperatorSpec& op, std::span<const InputArray> inputs, int32_t dtype,
               std::span<const std::span<uint8_t>> outputs) override;
  uint64_t PrepareCount(const OperatorSpec&) const override { return 0; }

 private:
  host::ReferenceRunner runner_;
};

}  // namespace qvx::taau::python
