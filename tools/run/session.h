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

namespace qvx::taau::host {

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
  // order, of the same dtype. Throws OperatorError for what the operator reports and
  // ToolError for a failure of the host.
  virtual std::vector<OutputArray> Run(const OperatorSpec& op, std::span<const InputArray> inputs,
                                       int32_t dtype) = 0;
  // Runs op as Run does into outputs the caller made, of the shapes OutputShapes gives;
  // every element is written. A session that cannot write into the caller's memory returns
  // false and does nothing. After a throw the outputs' contents are unspecified (as they were,
  // or partly written): they hold no result.
  virtual bool RunInto(const OperatorSpec& /*op*/, std::span<const InputArray> /*inputs*/, int32_t /*dtype*/,
                       std::span<const std::span<uint8_t>> /*outputs*/) {
    return false;
  }
  // prepare callbacks the host has made for op in this session.
  virtual uint64_t PrepareCount(const OperatorSpec& op) const = 0;
};

// One operator created and prepared on a host's device for one set of input records, with its
// input and output tensors: the one GPU path of the tools, the Python sessions and the bench.
// Errors are thrown: OperatorError for what the operator reports, ToolError for the host's.
class PreparedOperator {
 public:
  // infer_types and create: create checks the shapes before any tensor is made for them.
  PreparedOperator(Host& host, const OperatorSpec& op, std::vector<TensorInfo> inputs);
  PreparedOperator(const PreparedOperator&) = delete;
  PreparedOperator& operator=(const PreparedOperator&) = delete;

  // Makes the input tensors (the outputs are the instance's own) and runs prepare, timed.
  void Prepare();
  // Uploads the inputs, records one dispatch callback, submits and waits, and reads the outputs
  // back; the elements a dispatch leaves unwritten (known from the declared shapes) come back 0.
  std::vector<OutputArray> Run(std::span<const InputArray> inputs);
  // Run into the caller's outputs, one per declared output of exactly its bytes: the written
  // elements are copied once, from the readback buffer, and the rest set to 0. The upload and
  // readback buffers are made on the first call and kept for every later one (the instance's
  // shapes are fixed). The copies in, the dispatch and the copies out are one submission.
  // On a throw the outputs hold no result (each is as it was, or partly written).
  void RunInto(std::span<const InputArray> inputs, std::span<const std::span<uint8_t>> outputs);
  // Throws what the instance's log holds (after dispatches recorded through instance()).
  void Check() const;

  const OperatorSpec& op() const { return *op_; }
  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  OperatorInstance& instance() { return *instance_; }
  std::vector<Tensor>& input_tensors() { return tensors_; }
  // Wall-clock time of the prepare callback.
  double prepare_ms() const { return prepare_ms_; }
  // Bytes of every input and output tensor.
  uint64_t tensor_bytes() const;

 private:
  Host* host_;
  const OperatorSpec* op_;
  std::vector<TensorInfo> inputs_;
  // What create declares for the inputs, and which of the outputs' elements a dispatch writes.
  details::DeclaredOutputs declared_;
  std::vector<Tensor> tensors_;
  // Staging for RunInto: one upload buffer per input, one readback buffer per output holding its
  // written elements; empty until the first call.
  std::vector<UploadBuffer> uploads_;
  std::vector<ReadbackBuffer> readbacks_;
  double prepare_ms_ = 0;
  // Declared last so that it goes first.
  std::unique_ptr<OperatorInstance> instance_;
};

// The plug-in on the host's device. Each operator stays created and prepared for the inputs
// it last ran on; a new shape or dtype destroys it and creates and prepares it again.
class GpuSession : public Session {
 public:
  // Throws ToolError when the plug-in or the device cannot be set up.
  explicit GpuSession(const std::filesystem::path& plugin_path);
  ~GpuSession() override;

  void Check(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes, int32_t dtype) override;
  std::vector<OutputArray> Run(const OperatorSpec& op, std::span<const InputArray> inputs,
                               int32_t dtype) override;
  // Writes through PreparedOperator::RunInto and returns true. On a throw the operator is
  // retired (the next call creates and prepares it again) and the outputs hold no result.
  bool RunInto(const OperatorSpec& op, std::span<const InputArray> inputs, int32_t dtype,
               std::span<const std::span<uint8_t>> outputs) override;
  uint64_t PrepareCount(const OperatorSpec& op) const override;

  // The host the session drives (the bench times its device and keeps PreparedOperators of its
  // own on it).
  Host& host() { return host_; }

 private:
  PreparedOperator& Ready(const OperatorSpec& op, const std::vector<TensorInfo>& inputs);
  void Retire(std::string_view op);

  Host host_;
  std::map<std::string_view, std::unique_ptr<PreparedOperator>> prepared_;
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
  ReferenceRunner runner_;
};

}  // namespace qvx::taau::host
