// The host's side of one operator's callbacks: each call builds its context record exactly
// as the boundary lays it out, routes the record's callbacks back to this call, and collects
// what the plug-in declared and reported. Device objects are passed through untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/descriptor_slots.h"
#include "host/plugin_library.h"
#include "plugin/platform.h"
#include "plugin/records.h"

namespace qvx::taau::host {

using details::TensorInfo;

// Every slot of a context record that the plug-in must not read holds this value, a
// non-canonical address: a plug-in that dereferences one faults at once.
inline constexpr uint64_t kUnreadSlotPattern = 0xBADC0FFEE0DDF00Dull;

enum class Stage { kInferTypes, kCreate, kPrepare, kDispatch };
const char* StageName(Stage stage);

// One report_error call, its message copied.
struct Report {
  Stage stage;
  int32_t status;
  std::string message;
};

// What one or more calls left behind: the plug-in's reports, and misuse the host noticed
// (a callback outside its call, descriptor slots that could not be handed out, ...).
struct CallLog {
  std::vector<Report> reports;
  std::vector<std::string> host_errors;
  bool ok() const { return reports.empty() && host_errors.empty(); }
  void Append(CallLog&& other);
  // One line per report and host error: "<op> <stage>: status <s>: <message>".
  std::string Describe(std::string_view op_name) const;
};

struct OutputType {
  int32_t dtype;
  int32_t layout;
};

struct InferResult : CallLog {
  std::vector<OutputType> output_types;  // one per set_output_type call, in order
};

struct CreateResult : CallLog {
  void* instance = nullptr;
  std::vector<TensorInfo> outputs;  // one per declare_output call, in order
};

struct PrepareResult : CallLog {
  std::vector<uint64_t> requested;  // the count of every allocate_descriptors call
  std::vector<SlotRange> slots;     // what was handed out, in order
  // The GPU handles of every slot handed out, in order: the dispatch record's gpu_descriptors.
  std::vector<D3D12_GPU_DESCRIPTOR_HANDLE> gpu_descriptors;
};

struct DispatchResult : CallLog {
  uint32_t dispatched = 0;  // on_dispatched calls
};

// Called for each on_dispatched; the default records a UAV barrier on all resources.
using OnDispatchedFn = void (*)(void* user, ID3D12GraphicsCommandList* command_list);
void RecordUavBarrier(void* user, ID3D12GraphicsCommandList* command_list);

class OperatorCalls {
 public:
  // Throws HostError when the operator has no kernel table for the D3D12 backend and a
  // kernel call is made.
  explicit OperatorCalls(const RegisteredOp& op) : op_(&op) {}

  const RegisteredOp& op() const { return *op_; }

  InferResult InferTypes(std::span<const TensorInfo> inputs) const;
  CreateResult Create(std::span<const TensorInfo> inputs, ID3D12Device* device) const;
  // allocate_descriptors hands out slots from slots; the caller frees them when the
  // instance no longer needs them (after the next prepare, or at destroy).
  PrepareResult Prepare(void* instance, std::span<const TensorInfo> inputs,
                        std::span<ID3D12Resource* const> input_resources,
                        std::span<const TensorInfo> outputs,
                        std::span<ID3D12Resource* const> output_resources, ID3D12Device* device,
                        SlotAllocator& slots) const;
  DispatchResult Dispatch(void* instance, std::span<const D3D12_GPU_DESCRIPTOR_HANDLE> gpu_descriptors,
                          ID3D12GraphicsCommandList* command_list,
                          OnDispatchedFn on_dispatched = &RecordUavBarrier,
                          void* user = nullptr) const;
  void Destroy(void* instance) const;

 private:
  const OpKernelTable& Kernels() const;

  const RegisteredOp* op_;
};

}  // namespace qvx::taau::host
