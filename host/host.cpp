#include "host/host.h"

#include <algorithm>
#include <cstring>

#include "host/half.h"
#include "host/host_error.h"

namespace qvx::taau::host {

TensorInfo NchwInfo(int32_t dtype, uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  return TensorInfo{dtype, kLayoutNCHW, {n, c, h, w}, 0};
}

// Compares bits rather than values, so a NaN would match itself and 0 would not match -0. The half
// sentinel is widened first because value is already a float; a dtype other than float16 uses the
// float32 sentinel.
bool IsSentinel(float value, int32_t dtype) {
  const float sentinel = [&] {
    if (dtype == kDTypeFloat16) return HalfToFloat(kSentinelFloat16);
    float f;
    std::memcpy(&f, &kSentinelFloat32, sizeof f);
    return f;
  }();
  return std::memcmp(&value, &sentinel, sizeof value) == 0;
}

OperatorInstance::OperatorInstance(Device& device, const RegisteredOp& op, std::span<const TensorInfo> inputs)
    : device_(&device), calls_(op), inputs_(inputs.begin(), inputs.end()) {
  // Reports from create do not throw here: they go to log_, and the caller has to check log() and
  // created().
  CreateResult created = calls_.Create(inputs_, device.device());
  instance_ = created.instance;
  outputs_ = std::move(created.outputs);
  Keep(std::move(created));
}

OperatorInstance::~OperatorInstance() { Destroy(); }

std::vector<Tensor>& OperatorInstance::AllocateOutputs() {
  // Later prepares reuse the same tensors with whatever they hold by then; the sentinel is filled
  // in only once.
  if (output_tensors_.empty()) {
    for (const TensorInfo& info : outputs_) {
      Tensor& tensor = output_tensors_.emplace_back(*device_, info);
      tensor.FillSentinel();
    }
  }
  return output_tensors_;
}

bool OperatorInstance::Prepare(std::span<Tensor* const> inputs) {
  std::vector<ID3D12Resource*> input_resources;
  for (Tensor* tensor : inputs) input_resources.push_back(tensor->resource());
  std::vector<ID3D12Resource*> output_resources;
  for (Tensor& tensor : AllocateOutputs()) output_resources.push_back(tensor.resource());
  return Prepare(input_resources, output_resources);
}

bool OperatorInstance::Prepare(std::span<ID3D12Resource* const> input_resources,
                               std::span<ID3D12Resource* const> output_resources) {
  // New slots are taken while the old ones are still held, so the heap needs room for both: with 0
  // to 3 held and the rest free, four more come from 4 to 7. FreeSlots then has to run before
  // last_prepare_ is overwritten, or it would free the new ranges.
  PrepareResult prepared = calls_.Prepare(instance_, inputs_, input_resources, outputs_, output_resources,
                                          device_->device(), device_->descriptor_slots());
  ++prepared_;
  // The views of the previous prepare are no longer used once this one has run.
  FreeSlots();
  last_prepare_.requested = std::move(prepared.requested);
  last_prepare_.slots = std::move(prepared.slots);
  last_prepare_.gpu_descriptors = std::move(prepared.gpu_descriptors);
  // Copied rather than moved, because Keep still has to move them into log_.
  last_prepare_.reports = prepared.reports;
  last_prepare_.host_errors = prepared.host_errors;
  return Keep(std::move(prepared));
}

bool OperatorInstance::Dispatch() {
  DispatchResult result = calls_.Dispatch(instance_, last_prepare_.gpu_descriptors, device_->command_list(),
                                          on_dispatched_, on_dispatched_user_);
  // Counted before the check, so a dispatch that reported adds its on_dispatched calls too.
  dispatched_ += result.dispatched;
  if (result.ok()) return true;
  return Keep(std::move(result));
}

void OperatorInstance::Destroy() {
  if (destroyed_) return;
  // Set first, so that the destructor does nothing more after an explicit Destroy, as in Run.
  destroyed_ = true;
  calls_.Destroy(instance_);
  instance_ = nullptr;
  FreeSlots();
}

bool OperatorInstance::Keep(CallLog&& log) {
  // Read before the move, which may leave log empty.
  const bool ok = log.ok();
  log_.Append(std::move(log));
  return ok;
}

void OperatorInstance::FreeSlots() {
  for (const SlotRange& range : last_prepare_.slots) device_->descriptor_slots().Free(range);
  // Cleared so that the next call cannot free the same ranges twice.
  last_prepare_.slots.clear();
  last_prepare_.gpu_descriptors.clear();
}

// Members are destroyed in reverse order, so the device waits for its queue while library_ still
// exists.
Host::Host(const std::filesystem::path& plugin_path, const DeviceOptions& options)
    : library_(plugin_path), device_(options) {}

InferResult Host::InferTypes(std::string_view op, std::span<const TensorInfo> inputs) const {
  return OperatorCalls(Op(op)).InferTypes(inputs);
}

std::unique_ptr<OperatorInstance> Host::Create(std::string_view op, std::span<const TensorInfo> inputs) {
  return std::make_unique<OperatorInstance>(device_, Op(op), inputs);
}

Tensor Host::MakeTensor(const TensorValue& value) {
  // With extents 1x3x2x2, 10 values give 12 elements, the last 2 sentinels, and 16 values give 16
  // elements. The fill must precede the upload, or it would overwrite the values.
  Tensor tensor(device_, value.info, std::max<uint64_t>(value.values.size(), ExtentProduct(value.info)));
  if (value.values.size() < tensor.element_count()) tensor.FillSentinel();
  tensor.Upload(value.values);
  return tensor;
}

}  // namespace qvx::taau::host
