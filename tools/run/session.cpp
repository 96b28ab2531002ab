/*
 * Runs operators on caller-supplied element bytes, either on the GPU through a plug-in host or on
 * the CPU reference runner. On the GPU path, Ready looks an operator up by name and builds a
 * PreparedOperator when the dtype, layout or extents of its inputs differ from the last ones. That
 * object goes through inference, create and prepare in that order, then RunInto uploads,
 * dispatches, submits and reads back. Errors the host logs or throws are turned into OperatorError
 * or ToolError on the way out. The CPU path keeps no prepared state here and hands its inputs
 * straight to the runner.
 */
#include "tools/run/session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/host_error.h"
#include "host/tensor.h"

namespace qvx::taau::host {
namespace {

// Compares dtype, layout and the whole dims array, so a change in one extent makes Ready build the
// operator again.
bool SameInfo(const TensorInfo& a, const TensorInfo& b) {
  return a.dtype == b.dtype && a.layout == b.layout && std::equal(std::begin(a.dims), std::end(a.dims), b.dims);
}

// Throws the first thing log holds: the operator's own report, or what the host noticed.
void ThrowIfReported(const OperatorSpec& op, const CallLog& log) {
  // A report from the operator wins over the host's errors, and just the first report is thrown,
  // since OperatorError carries one stage, status and message.
  if (!log.reports.empty()) {
    const Report& report = log.reports.front();
    throw OperatorError(std::string(op.name), StageName(report.stage), report.status, report.message);
  }
  if (!log.host_errors.empty()) throw ToolError(log.Describe(op.name));
}

// What create declared must agree with what infer_types said.
void RequireAgreement(const OperatorSpec& op, const std::vector<OutputType>& inferred,
                      const std::vector<TensorInfo>& declared) {
  // Each mismatch is appended with a leading "; ", so one error lists them all and substr(2) cuts
  // the first separator. Extents are not compared here, just dtype and layout.
  std::string problems;
  if (declared.size() != inferred.size()) {
    problems += "; create declared " + std::to_string(declared.size()) + " outputs, infer_types " +
                std::to_string(inferred.size());
  }
  // Stops at the shorter list, because a difference in count has already been noted above.
  for (size_t k = 0; k < std::min(declared.size(), inferred.size()); ++k) {
    if (declared[k].dtype != inferred[k].dtype || declared[k].layout != inferred[k].layout) {
      problems += "; output " + std::to_string(k) + " declared as dtype " + std::to_string(declared[k].dtype) +
                  " layout " + std::to_string(declared[k].layout) + ", inferred as dtype " +
                  std::to_string(inferred[k].dtype) + " layout " + std::to_string(inferred[k].layout);
    }
  }
  if (!problems.empty()) throw ToolError(std::string(op.name) + ": " + problems.substr(2));
}

std::vector<std::vector<uint64_t>> Shapes(std::span<const InputArray> inputs) {
  std::vector<std::vector<uint64_t>> shapes;
  for (const InputArray& input : inputs) shapes.push_back(input.shape);
  return shapes;
}

// Session::Run through RunInto: outputs made here, of the declared shapes.
std::vector<OutputArray> RunIntoMade(Session& session, const OperatorSpec& op, std::span<const InputArray> inputs,
                                     int32_t dtype) {
  // The result of RunInto is ignored below, so this helper suits sessions whose RunInto does write
  // its outputs.
  std::vector<OutputArray> outputs;
  for (std::vector<uint64_t>& shape : OutputShapes(op, Shapes(inputs), dtype)) {
    // A shape of {1, 3, 4, 5} gives 60 elements, so 120 bytes at two bytes an element. An extent
    // of 0 gives an empty output.
    size_t count = 1;
    for (const uint64_t e : shape) count *= static_cast<size_t>(e);
    outputs.push_back({std::move(shape), std::vector<uint8_t>(count * ElementSize(dtype))});
  }
  std::vector<std::span<uint8_t>> spans;
  for (OutputArray& out : outputs) spans.push_back(out.bytes);
  session.RunInto(op, inputs, dtype, spans);
  return outputs;
}

std::vector<TensorInfo> InfosOf(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes,
                                int32_t dtype) {
  std::vector<TensorInfo> infos;
  for (size_t i = 0; i < shapes.size(); ++i) infos.push_back(InputInfo(op, i, shapes[i], dtype));
  return infos;
}

}  // namespace

// host and op are kept as pointers, so both must outlive this object.
PreparedOperator::PreparedOperator(Host& host, const OperatorSpec& op, std::vector<TensorInfo> inputs)
    : host_(&host), op_(&op), inputs_(std::move(inputs)) {
  try {
    const InferResult inferred = host.InferTypes(op.name, inputs_);
    // Inference has to pass before create is called, so a problem found there is thrown without an
    // instance being made.
    ThrowIfReported(op, inferred);
    instance_ = host.Create(op.name, inputs_);
    ThrowIfReported(op, instance_->log());
    // Tested after the log, so that the operator's own message is thrown when it gave one and this
    // general text covers a silent null.
    if (!instance_->created()) throw ToolError(std::string(op.name) + ": create returned null without a report");
    RequireAgreement(op, inferred.output_types, instance_->outputs());
    declared_ = CheckCreate(op, inputs_);
  } catch (const HostError& e) {
    throw ToolError(std::string(op.name) + ": host failure: " + e.what());
  }
}

void PreparedOperator::Prepare() {
  try {
    tensors_.clear();
    for (const TensorInfo& info : inputs_) tensors_.emplace_back(host_->device(), info);
    // Pointers are taken in a second loop, once tensors_ has stopped growing; growth during the
    // first loop could move the tensors and leave earlier pointers dangling.
    std::vector<Tensor*> tensors;
    for (Tensor& tensor : tensors_) tensors.push_back(&tensor);
    instance_->AllocateOutputs();
    // The clock starts after the tensors and outputs are allocated, so prepare_ms_ covers the
    // prepare call alone.
    const auto start = std::chrono::steady_clock::now();
    instance_->Prepare(tensors);
    prepare_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  } catch (const HostError& e) {
    throw ToolError(std::string(op_->name) + ": host failure: " + e.what());
  }
  // Failures the prepare callback reported sit in the instance's log and surface here.
  Check();
}

void PreparedOperator::Check() const { ThrowIfReported(*op_, instance_->log()); }

// Worked out from the records rather than from the tensors, so it already holds after
// construction, before Prepare.
uint64_t PreparedOperator::tensor_bytes() const {
  uint64_t bytes = 0;
  for (const TensorInfo& info : inputs_) bytes += ExtentProduct(info) * ElementSize(info.dtype);
  for (const TensorInfo& info : instance_->outputs()) bytes += ExtentProduct(info) * ElementSize(info.dtype);
  return bytes;
}

namespace {

uint64_t ByteSize(const TensorInfo& info) { return ExtentProduct(info) * ElementSize(info.dtype); }

// Bytes from the start of output `output` that a dispatch writes (known from the declared shapes).
uint64_t WrittenBytes(const details::DeclaredOutputs& declared, const TensorInfo& info, uint32_t output) {
  // The clamp keeps the count within the output, which RunInto relies on when it subtracts it from
  // the output's size. With 60 declared elements of two bytes and 40 written, this gives 80, and
  // RunInto zeroes the other 40 bytes.
  return std::min(ByteSize(info), details::WrittenElements(declared, output) * ElementSize(info.dtype));
}

}  // namespace

std::vector<OutputArray> PreparedOperator::Run(std::span<const InputArray> inputs) {
  std::vector<OutputArray> outputs;
  std::vector<std::span<uint8_t>> spans;
  // Buffers are sized from the declared outputs, so they pass the exact size check in RunInto.
  for (const TensorInfo& info : instance_->outputs()) {
    OutputArray& out = outputs.emplace_back();
    out.shape.assign(std::begin(info.dims), std::end(info.dims));
    out.bytes.resize(ByteSize(info));
  }
  for (OutputArray& out : outputs) spans.push_back(out.bytes);
  RunInto(inputs, spans);
  return outputs;
}

void PreparedOperator::RunInto(std::span<const InputArray> inputs, std::span<const std::span<uint8_t>> outputs) {
  const std::vector<TensorInfo>& declared = instance_->outputs();
  // tensors_ stays empty until Prepare has run, so a call with inputs before that is refused here.
  if (inputs.size() != tensors_.size() || outputs.size() != declared.size()) {
    throw ToolError(std::string(op_->name) + ": run with " + std::to_string(inputs.size()) + " inputs and " +
                    std::to_string(outputs.size()) + " outputs; prepared for " + std::to_string(tensors_.size()) +
                    " and " + std::to_string(declared.size()));
  }
  // The sizes must match exactly, since the readback copy and the zero fill below together cover
  // the full declared size of each output.
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (outputs[k].size() != ByteSize(declared[k])) {
      throw ToolError(std::string(op_->name) + ": output " + std::to_string(k) + " has " + std::to_string(outputs[k].size()) +
                      " bytes; its declared shape needs " + std::to_string(ByteSize(declared[k])));
    }
  }
  Device& device = host_->device();
  try {
    // Both lists are empty just until the first call gets through this block; later calls reuse
    // the buffers.
    if (uploads_.empty() && readbacks_.empty()) {
      // Made whole or not at all: a failure here leaves the next call to make them again.
      std::vector<UploadBuffer> uploads;
      for (const Tensor& tensor : tensors_) uploads.emplace_back(device, tensor.byte_size());
      std::vector<ReadbackBuffer> readbacks;
      for (size_t k = 0; k < declared.size(); ++k) {
        // An output with no written elements still gets a one-byte buffer, so readbacks_ keeps the
        // same indexes as the declared outputs.
        readbacks.emplace_back(device, std::max<uint64_t>(WrittenBytes(declared_, declared[k], k), 1));
      }
      uploads_ = std::move(uploads);
      readbacks_ = std::move(readbacks);
    }
    std::vector<Tensor>& results = instance_->output_tensors();
    try {
      for (size_t i = 0; i < inputs.size(); ++i) {
        // This records the copy and the next line fills the staging buffer; the bytes have to be
        // in place before Submit below.
        tensors_[i].RecordUpload(uploads_[i], inputs[i].bytes.size());
        uploads_[i].Write(inputs[i].bytes);
      }
      // A refused dispatch is turned into the error its log holds, and the catch below then drops
      // the uploads already recorded.
      if (!instance_->Dispatch()) Check();
      for (size_t k = 0; k < declared.size(); ++k) {
        results[k].RecordReadback(readbacks_[k], WrittenBytes(declared_, declared[k], k));
      }
    } catch (...) {
      // What this call recorded must not run with a later submission.
      try {
        // A failure to discard is swallowed so that the rethrow below passes on the first error,
        // which is the one that explains the call.
        device.Discard();
      } catch (const HostError&) {
      }
      throw;
    }
    // The readback buffers hold this call's results after this returns, so the reads must stay
    // below it.
    device.Submit();
    for (size_t k = 0; k < declared.size(); ++k) {
      const size_t written = WrittenBytes(declared_, declared[k], k);
      readbacks_[k].Read(outputs[k].first(written));
      std::memset(outputs[k].data() + written, 0, outputs[k].size() - written);
    }
  } catch (const HostError& e) {
    throw ToolError(std::string(op_->name) + ": host failure: " + e.what());
  }
}

// The try covers the member initialisers too, so a host_ that fails to construct is reported as a
// ToolError like a failed operator check.
GpuSession::GpuSession(const std::filesystem::path& plugin_path) try : host_(plugin_path) {
  RequireOperators(host_.library());
} catch (const HostError& e) {
  throw ToolError(std::string("cannot start the GPU host: ") + e.what());
}

// Members are destroyed in reverse order of declaration, so the prepared operators go before the
// host_ they point to.
GpuSession::~GpuSession() = default;

// Moves the instance's prepare count into retired_prepares_ before destroying it, so PrepareCount
// never drops. Both maps are keyed by views, so the characters of the name must outlive the
// session.
void GpuSession::Retire(std::string_view op) {
  const auto it = prepared_.find(op);
  if (it == prepared_.end()) return;
  // The slot is null when the PreparedOperator constructor threw in Ready, and then there is
  // nothing to count.
  if (it->second) retired_prepares_[op] += it->second->instance().prepared();
  prepared_.erase(it);
}

PreparedOperator& GpuSession::Ready(const OperatorSpec& op, const std::vector<TensorInfo>& inputs) {
  const auto found = prepared_.find(op.name);
  if (found != prepared_.end() && std::equal(inputs.begin(), inputs.end(), found->second->inputs().begin(),
                                             found->second->inputs().end(), SameInfo)) {
    return *found->second;
  }
  // The old instance is destroyed before the new one is made, so the two never hold device memory
  // together.
  Retire(op.name);
  std::unique_ptr<PreparedOperator>& prepared = prepared_[op.name];
  try {
    prepared = std::make_unique<PreparedOperator>(host_, op, inputs);
    prepared->Prepare();
  } catch (...) {
    // Nothing half-built stays: the next call starts again from create.
    Retire(op.name);
    throw;
  }
  return *prepared;
}

void GpuSession::Check(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes, int32_t dtype) {
  // The result is dropped on purpose: a Run with the same shapes and dtype finds the operator
  // ready.
  Ready(op, InfosOf(op, shapes, dtype));
}

std::vector<OutputArray> GpuSession::Run(const OperatorSpec& op, std::span<const InputArray> inputs, int32_t dtype) {
  // The plug-in's own checks (infer_types, create) come first, as for RunInto.
  PreparedOperator& prepared = Ready(op, InfosOf(op, Shapes(inputs), dtype));
  try {
    return prepared.Run(inputs);
  } catch (...) {
    // A failed upload, dispatch or readback leaves nothing to reuse.
    Retire(op.name);
    throw;
  }
}

bool GpuSession::RunInto(const OperatorSpec& op, std::span<const InputArray> inputs, int32_t dtype,
                         std::span<const std::span<uint8_t>> outputs) {
  PreparedOperator& prepared = Ready(op, InfosOf(op, Shapes(inputs), dtype));
  try {
    prepared.RunInto(inputs, outputs);
  } catch (...) {
    // The next call for this operator then finds no entry and starts from create.
    Retire(op.name);
    throw;
  }
  return true;
}

uint64_t GpuSession::PrepareCount(const OperatorSpec& op) const {
  uint64_t count = 0;
  // Adds destroyed and live instances: an operator prepared once for one shape and once for
  // another counts 1 retired and 1 live, so 2.
  if (const auto it = retired_prepares_.find(op.name); it != retired_prepares_.end()) count += it->second;
  if (const auto it = prepared_.find(op.name); it != prepared_.end() && it->second) {
    count += it->second->instance().prepared();
  }
  return count;
}

void ReferenceSession::Check(const OperatorSpec& op, std::span<const std::vector<uint64_t>> shapes,
                             int32_t dtype) {
  // Used for its throws; the declared outputs it returns are not needed.
  CheckCreate(op, InfosOf(op, shapes, dtype));
}

std::vector<OutputArray> ReferenceSession::Run(const OperatorSpec& op, std::span<const InputArray> inputs,
                                               int32_t dtype) {
  return RunIntoMade(*this, op, inputs, dtype);
}

bool ReferenceSession::RunInto(const OperatorSpec& op, std::span<const InputArray> inputs, int32_t dtype,
                               std::span<const std::span<uint8_t>> outputs) {
  // Shapes are copied but bytes are borrowed, so the caller's input memory must stay valid until
  // RunElements returns.
  std::vector<host::ElementView> views;
  for (const InputArray& input : inputs) views.push_back({input.shape, input.bytes});
  runner_.RunElements(op, views, dtype, outputs);
  return true;
}

}  // namespace qvx::taau::host
