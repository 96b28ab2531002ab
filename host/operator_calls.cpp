/*
 * Runs a plug-in's operator functions and collects in a result object what they send back through
 * callbacks. An OperatorCalls method fills a context record, points an ActiveCall at its result
 * and makes that the thread's current call for as long as the plug-in function runs. The callbacks
 * find the ActiveCall through t_call, check its stage and write into the result, so they work only
 * on the calling thread and only during the call. The caller carries state between stages: the
 * instance from Create goes to Prepare, Dispatch and Destroy, and the GPU handles from Prepare go
 * to Dispatch.
 */
#include "host/operator_calls.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "host/host_error.h"

namespace qvx::taau::host {
namespace {

using details::OpCreateContext;
using details::OpDispatchContext;
using details::OpPrepareContext;

// The call in progress on this thread. The record callbacks carry no user pointer, so
// they find their call here; nested calls restore the outer one when they end.
struct ActiveCall {
  ActiveCall(Stage stage, CallLog* log) : stage(stage), log(log) {}

  Stage stage;
  // The CallLog base of the result being filled. It is set in every stage, whereas the pointers
  // below stay null outside the stage they belong to.
  CallLog* log;
  InferResult* infer = nullptr;
  CreateResult* create = nullptr;
  PrepareResult* prepare = nullptr;
  SlotAllocator* slots = nullptr;
  // One array for each allocate_descriptors call that succeeds. The arrays are held by pointer so
  // that those already given to the plug-in do not move when this vector grows; they are freed
  // with the call, so the plug-in must not keep them after prepare returns.
  std::vector<std::unique_ptr<D3D12_CPU_DESCRIPTOR_HANDLE[]>> cpu_handles;
  DispatchResult* dispatch = nullptr;
  ID3D12GraphicsCommandList* command_list = nullptr;
  OnDispatchedFn on_dispatched = nullptr;
  void* user = nullptr;
};

thread_local ActiveCall* t_call = nullptr;

class ActiveCallScope {
 public:
  explicit ActiveCallScope(ActiveCall& call) : previous_(t_call) { t_call = &call; }
  ActiveCallScope(const ActiveCallScope&) = delete;
  ActiveCallScope& operator=(const ActiveCallScope&) = delete;
  // Runs on an exception too, so t_call is never left pointing at an ActiveCall that has gone out
  // of scope.
  ~ActiveCallScope() { t_call = previous_; }

 private:
  ActiveCall* previous_;
};

// The active call when it is of the expected stage; otherwise notes the misuse.
ActiveCall* CallFor(const char* callback, Stage expected) {
  ActiveCall* call = t_call;
  if (call == nullptr) {
    std::fprintf(stderr, "host: %s called outside any operator call\n", callback);
    return nullptr;
  }
  if (call->stage != expected) {
    call->log->host_errors.push_back(std::string(callback) + " called during " + StageName(call->stage));
    return nullptr;
  }
  return call;
}

// Valid in every stage, so it reads t_call itself instead of using CallFor. Like the other
// callbacks it is noexcept: a failed allocation here ends the program rather than unwinding
// through the plug-in's frames.
void ReportError(int32_t status, const char* message) noexcept {
  ActiveCall* call = t_call;
  if (call == nullptr) {
    std::fprintf(stderr, "host: report_error(%d, %s) called outside any operator call\n", status,
                 message != nullptr ? message : "(null)");
    return;
  }
  if (message == nullptr) call->log->host_errors.push_back("report_error called with a null message");
  // The text is copied, so the plug-in's buffer need only last for this call. A null message
  // leaves two entries, the host error above and a report with empty text that still carries the
  // status.
  call->log->reports.push_back({call->stage, status, message != nullptr ? message : ""});
}

void SetOutputType(int32_t dtype, int32_t layout) noexcept {
  if (ActiveCall* call = CallFor("set_output_type", Stage::kInferTypes)) {
    call->infer->output_types.push_back({dtype, layout});
  }
}

void DeclareOutput(const TensorInfo* output) noexcept {
  ActiveCall* call = CallFor("declare_output", Stage::kCreate);
  if (call == nullptr) return;
  if (output == nullptr) {
    call->log->host_errors.push_back("declare_output called with a null TensorInfo");
    return;
  }
  call->create->outputs.push_back(*output);
}

D3D12_CPU_DESCRIPTOR_HANDLE* AllocateDescriptors(uint64_t count) noexcept {
  ActiveCall* call = CallFor("allocate_descriptors", Stage::kPrepare);
  if (call == nullptr) return nullptr;
  PrepareResult& result = *call->prepare;
  // Noted before the outcome is known, so requested also lists counts of zero and counts that
  // could not be met.
  result.requested.push_back(count);
  if (count == 0) {
    // Nothing to hand out, but a valid pointer all the same.
    call->cpu_handles.push_back(std::make_unique<D3D12_CPU_DESCRIPTOR_HANDLE[]>(1));
    return call->cpu_handles.back().get();
  }
  const std::optional<SlotRange> range = call->slots->Allocate(count);
  // A request is met whole or not at all; on failure the plug-in gets null, and the host error
  // makes ok() false.
  if (!range) {
    call->log->host_errors.push_back("allocate_descriptors(" + std::to_string(count) + "): only " +
                                     std::to_string(call->slots->free_count()) + " of " +
                                     std::to_string(call->slots->capacity()) +
                                     " descriptor slots are free");
    return nullptr;
  }
  result.slots.push_back(*range);
  auto handles = std::make_unique<D3D12_CPU_DESCRIPTOR_HANDLE[]>(range->count);
  // CPU handles go to the plug-in for writing descriptors, while the matching GPU handles are kept
  // for dispatch. A range of 3 from slot 5 gives handles for 5, 6 and 7; a later request for 2
  // appends its GPU handles at indices 3 and 4, wherever its slots lie.
  for (uint32_t i = 0; i < range->count; ++i) {
    handles[i] = call->slots->Cpu(range->first + i);
    result.gpu_descriptors.push_back(call->slots->Gpu(range->first + i));
  }
  call->cpu_handles.push_back(std::move(handles));
  return call->cpu_handles.back().get();
}

void OnDispatched() noexcept {
  ActiveCall* call = CallFor("on_dispatched", Stage::kDispatch);
  if (call == nullptr) return;
  ++call->dispatch->dispatched;
  // Not null, because Dispatch puts the default in place of a null function.
  call->on_dispatched(call->user, call->command_list);
}

// A record with every byte set to the unread-slot pattern; the caller then sets the fields
// the plug-in reads.
template <typename Record>
Record GarbageFilled() {
  // The loop writes 8 bytes at a time, so a size that is not a multiple of 8 would make the last
  // write run past the record.
  static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) % sizeof(uint64_t) == 0);
  Record record;
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  for (size_t offset = 0; offset < sizeof record; offset += sizeof kUnreadSlotPattern) {
    std::memcpy(bytes + offset, &kUnreadSlotPattern, sizeof kUnreadSlotPattern);
  }
  return record;
}

}  // namespace

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kInferTypes: return "infer_types";
    case Stage::kCreate: return "create";
    case Stage::kPrepare: return "prepare";
    case Stage::kDispatch: return "dispatch";
  }
  // Reached only by a value outside the enumeration.
  return "unknown stage";
}

// Adds the other log's entries after the existing ones, in order. The strings are moved out one by
// one while other keeps its length, so its text must not be relied on afterwards. other must not
// be this log, as the loops would then grow the vector they walk.
void CallLog::Append(CallLog&& other) {
  for (Report& report : other.reports) reports.push_back(std::move(report));
  for (std::string& error : other.host_errors) host_errors.push_back(std::move(error));
}

// Reports come first and host errors after them, so the text does not show how the two were
// interleaved. An empty log gives an empty string.
std::string CallLog::Describe(std::string_view op_name) const {
  std::string text;
  for (const Report& report : reports) {
    text += std::string(op_name) + " " + StageName(report.stage) + ": status " +
            std::to_string(report.status) + ": " + report.message + "\n";
  }
  for (const std::string& error : host_errors) text += std::string(op_name) + ": host: " + error + "\n";
  return text;
}

void RecordUavBarrier(void*, ID3D12GraphicsCommandList* command_list) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  // With a null resource the barrier covers all UAV accesses, so the host need not know which
  // resources the operator wrote.
  barrier.UAV.pResource = nullptr;
  command_list->ResourceBarrier(1, &barrier);
}

// Create, Prepare, Dispatch and Destroy fetch the table here, so an absent one throws before the
// plug-in is entered. InferTypes does not, and works for an operator registered without kernels.
const OpKernelTable& OperatorCalls::Kernels() const {
  if (!op_->has_kernels) {
    throw HostError("operator " + op_->name + " has no kernel table for backend " +
                    std::to_string(details::kBackendCode));
  }
  return op_->kernels;
}

InferResult OperatorCalls::InferTypes(std::span<const TensorInfo> inputs) const {
  InferResult result;
  if (op_->infer_types == nullptr) throw HostError("operator " + op_->name + " has no infer_types");
  // A copy that lives for this call only.
  const std::vector<TensorInfo> input_copy(inputs.begin(), inputs.end());
  auto context = GarbageFilled<TypeInferenceContext>();
  // This is the only record given an input count. In create and prepare just the start addresses
  // are passed, so the spans there must hold as many elements as the operator expects.
  context.input_count = input_copy.size();
  context.inputs = input_copy.data();
  context.set_output_type = &SetOutputType;
  context.report_error = &ReportError;
  ActiveCall call{Stage::kInferTypes, &result};
  call.infer = &result;
  {
    // The inner block ends the scope before result is returned, so no callback can reach it
    // through t_call afterwards.
    ActiveCallScope scope(call);
    op_->infer_types(&context);
  }
  return result;
}

CreateResult OperatorCalls::Create(std::span<const TensorInfo> inputs, ID3D12Device* device) const {
  const OpKernelTable& kernels = Kernels();
  CreateResult result;
  const std::vector<TensorInfo> input_copy(inputs.begin(), inputs.end());
  auto context = GarbageFilled<OpCreateContext>();
  context.inputs = input_copy.data();
  context.device = device;
  context.declare_output = &DeclareOutput;
  context.report_error = &ReportError;
  ActiveCall call{Stage::kCreate, &result};
  call.create = &result;
  {
    ActiveCallScope scope(call);
    // Stored whatever the plug-in reported, and it may be null, so the caller has to look at ok()
    // as well as at the instance.
    result.instance = kernels.create(&context);
  }
  return result;
}

PrepareResult OperatorCalls::Prepare(void* instance, std::span<const TensorInfo> inputs,
                                     std::span<ID3D12Resource* const> input_resources,
                                     std::span<const TensorInfo> outputs,
                                     std::span<ID3D12Resource* const> output_resources,
                                     ID3D12Device* device, SlotAllocator& slots) const {
  const OpKernelTable& kernels = Kernels();
  PrepareResult result;
  const std::vector<TensorInfo> input_copy(inputs.begin(), inputs.end());
  const std::vector<ID3D12Resource*> input_resource_copy(input_resources.begin(), input_resources.end());
  const std::vector<TensorInfo> output_copy(outputs.begin(), outputs.end());
  const std::vector<ID3D12Resource*> output_resource_copy(output_resources.begin(), output_resources.end());
  auto context = GarbageFilled<OpPrepareContext>();
  context.instance = instance;
  context.inputs = input_copy.data();
  context.input_resources = input_resource_copy.data();
  context.outputs = output_copy.data();
  context.output_resources = output_resource_copy.data();
  context.device = device;
  context.allocate_descriptors = &AllocateDescriptors;
  context.report_error = &ReportError;
  ActiveCall call{Stage::kPrepare, &result};
  call.prepare = &result;
  // Nothing here gives slots back. Those listed in result.slots stay taken even when the plug-in
  // reports an error, and the caller must free them in that case too.
  call.slots = &slots;
  {
    ActiveCallScope scope(call);
    kernels.prepare(&context);
  }
  return result;
}

DispatchResult OperatorCalls::Dispatch(void* instance,
                                       std::span<const D3D12_GPU_DESCRIPTOR_HANDLE> gpu_descriptors,
                                       ID3D12GraphicsCommandList* command_list,
                                       OnDispatchedFn on_dispatched, void* user) const {
  const OpKernelTable& kernels = Kernels();
  DispatchResult result;
  auto context = GarbageFilled<OpDispatchContext>();
  context.instance = instance;
  // Passed without a copy, unlike the inputs of the other stages, so the caller's array must stay
  // unchanged until dispatch returns.
  context.gpu_descriptors = gpu_descriptors.data();
  context.command_list = command_list;
  context.on_dispatched = &OnDispatched;
  context.report_error = &ReportError;
  ActiveCall call{Stage::kDispatch, &result};
  call.dispatch = &result;
  // Kept here as well as in the record because on_dispatched takes no arguments and has to find
  // the list through the active call.
  call.command_list = command_list;
  call.on_dispatched = on_dispatched != nullptr ? on_dispatched : &RecordUavBarrier;
  call.user = user;
  {
    ActiveCallScope scope(call);
    kernels.dispatch(&context);
  }
  return result;
}

// No ActiveCall is set up, so a report_error from the plug-in's destroy goes to stderr, or to the
// log of an enclosing call if there is one.
void OperatorCalls::Destroy(void* instance) const { Kernels().destroy(instance); }

}  // namespace qvx::taau::host
