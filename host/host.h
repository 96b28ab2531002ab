// The reference host: a loaded plug-in, a device, and operators driven by name.
//
//   Host host(plugin_path);
//   InferResult types = host.InferTypes("ORXTAAUUpsample", infos);
//   std::unique_ptr<OperatorInstance> op = host.Create("ORXTAAUUpsample", infos);
//   op->Prepare(input_tensors);          // the outputs are the instance's own tensors
//   op->Dispatch();                      // any number of times, with
//   host.device().Submit();              // in between; then op->output_tensors()[i].Read()
//   if (!op->log().ok()) std::cerr << op->log().Describe("ORXTAAUUpsample");
//
// The tools keep each operator prepared this way across calls (tools/run/session.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/device.h"
#include "host/operator_calls.h"
#include "host/plugin_library.h"
#include "host/tensor.h"
#include "plugin/records.h"

namespace qvx::taau::host {

using details::kDTypeFloat16;
using details::kDTypeFloat32;
using details::kLayoutNCHW;

TensorInfo NchwInfo(int32_t dtype, uint32_t n, uint32_t c, uint32_t h, uint32_t w);

// True for the sentinel of dtype as Tensor::Read returns it.
bool IsSentinel(float value, int32_t dtype);

// Host-side tensor contents. The buffer made from it holds max(values, extents) elements;
// elements past the values hold the sentinel.
struct TensorValue {
  TensorInfo info{kDTypeFloat32, kLayoutNCHW, {1, 1, 1, 1}, 0};
  std::vector<float> values;
};

// One operator instance, created in the constructor and destroyed in the destructor.
// The device and the registration must outlive it.
class OperatorInstance {
 public:
  OperatorInstance(Device& device, const RegisteredOp& op, std::span<const TensorInfo> inputs);
  OperatorInstance(const OperatorInstance&) = delete;
  OperatorInstance& operator=(const OperatorInstance&) = delete;
  ~OperatorInstance();

  const std::string& name() const { return calls_.op().name; }
  void* handle() const { return instance_; }
  bool created() const { return instance_ != nullptr; }
  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  // As declared by create.
  const std::vector<TensorInfo>& outputs() const { return outputs_; }

  // One tensor per declared output, filled with the sentinel; made on the first call.
  std::vector<Tensor>& AllocateOutputs();
  std::vector<Tensor>& output_tensors() { return output_tensors_; }

  // Each returns true when the call left no report and no host error.
  // Prepares with the given input buffers and the instance's own output tensors.
  bool Prepare(std::span<Tensor* const> inputs);
  bool Prepare(std::span<ID3D12Resource* const> input_resources,
               std::span<ID3D12Resource* const> output_resources);
  // Records one dispatch callback on the device's command list; submission is the caller's.
  bool Dispatch();
  // Runs destroy (once) and returns the descriptor slots.
  void Destroy();

  // Replaces the UAV barrier recorded for each on_dispatched.
  void SetOnDispatched(OnDispatchedFn fn, void* user) {
    on_dispatched_ = fn;
    on_dispatched_user_ = user;
  }

  // Everything reported and noticed since creation (create included).
  const CallLog& log() const { return log_; }
  // prepare callbacks made, failed ones included.
  uint64_t prepared() const { return prepared_; }
  uint64_t dispatched() const { return dispatched_; }
  const PrepareResult& last_prepare() const { return last_prepare_; }

 private:
  bool Keep(CallLog&& log);
  void FreeSlots();

  Device* device_;
  OperatorCalls calls_;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
  void* instance_ = nullptr;
  bool destroyed_ = false;
  std::vector<Tensor> output_tensors_;
  PrepareResult last_prepare_;
  OnDispatchedFn on_dispatched_ = &RecordUavBarrier;
  void* on_dispatched_user_ = nullptr;
  CallLog log_;
  uint64_t prepared_ = 0;
  uint64_t dispatched_ = 0;
};

class Host {
 public:
  // Throws HostError when the plug-in or the device cannot be set up.
  explicit Host(const std::filesystem::path& plugin_path, const DeviceOptions& options = {});

  PluginLibrary& library() { return library_; }
  Device& device() { return device_; }
  // Throws HostError "operator <name> is not registered".
  const RegisteredOp& Op(std::string_view name) const { return library_.Get(name); }

  InferResult InferTypes(std::string_view op, std::span<const TensorInfo> inputs) const;
  // Runs create; the instance must be destroyed before the host.
  std::unique_ptr<OperatorInstance> Create(std::string_view op, std::span<const TensorInfo> inputs);
  // A tensor holding value.
  Tensor MakeTensor(const TensorValue& value);

 private:
  PluginLibrary library_;
  Device device_;
};

}  // namespace qvx::taau::host
