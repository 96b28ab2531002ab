// A host that records everything the library hands it through the boundary records.
// The host callbacks carry no user pointer, so they reach the one live RecordingHost.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/records.h"

// Plays the host's side of the plugin boundary and keeps what the library passes in, so that tests
// can compare it afterwards. Init hands qvxPluginInit a table of two callbacks: RegisterOp appends
// an operator, and RegisterKernels then fills in the operator appended last. The contexts from
// InferContext and CreateContext carry more static callbacks, which append to the lists of
// reports, output types and declared outputs. All callbacks find their host through one static
// pointer, set by the constructor and cleared by the destructor, so a host must be alive whenever
// one runs.
extern "C" int32_t qvxPluginInit(const qvx::taau::details::PluginHostApi* api);

namespace qvx::taau::testing {

using details::OpCreateContext;
using details::OpDispatchContext;
using details::OpInfo;
using details::OpKernelTable;
using details::OpPrepareContext;
using details::PluginHostApi;
using details::TensorInfo;
using details::TypeInferenceContext;

struct Report {
  int32_t status;
  std::string message;
  bool operator==(const Report&) const = default;
};

struct OutputType {
  int32_t dtype;
  int32_t layout;
  bool operator==(const OutputType&) const = default;
};

struct RegisteredOp {
  std::string name;
  OpInfo info;
  int32_t id_on_entry;  // the id slot's value when register_op was called
  int32_t kernels_backend = 0;
  OpKernelTable kernels{};
  bool has_kernels = false;
};

class RecordingHost {
 public:
  // A second host takes the callbacks over from the first, and destroying either clears the
  // pointer for both, so hosts must live one after another.
  RecordingHost() { current() = this; }
  ~RecordingHost() { current() = nullptr; }
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  // Ids that register_op writes, one per call in turn; 0 in the list means "write nothing".
  std::vector<int32_t> ids_to_write;

  // Every host call in order, for example "register_op ORXTAAUUpsample", "register_kernels".
  std::vector<std::string> calls;
  std::vector<RegisteredOp> ops;
  std::vector<Report> reports;
  std::vector<OutputType> output_types;
  std::vector<TensorInfo> declared_outputs;

  PluginHostApi api() const { return {&RegisterOp, &RegisterKernels}; }

  // Registers the library's operators with this host and returns qvxPluginInit's result.
  int32_t Init() {
    const PluginHostApi host_api = api();
    return qvxPluginInit(&host_api);
  }

  // The first match wins, so after two Init calls this finds the operator of the first pass. An
  // unknown name yields an empty record whose has_kernels is false.
  const RegisteredOp& Op(const std::string& name) const {
    for (const RegisteredOp& op : ops) {
      if (op.name == name) return op;
    }
    static const RegisteredOp missing{};
    return missing;
  }

  TypeInferenceContext InferContext(const std::vector<TensorInfo>& inputs) const {
    TypeInferenceContext context{};
    context.input_count = inputs.size();
    // The context points into the caller's vector, which must stay alive and unchanged while the
    // context is in use.
    context.inputs = inputs.empty() ? nullptr : inputs.data();
    context.set_output_type = &SetOutputType;
    context.report_error = &ReportError;
    return context;
  }

  OpCreateContext CreateContext(const std::vector<TensorInfo>& inputs) const {
    OpCreateContext context{};
    context.inputs = inputs.empty() ? nullptr : inputs.data();
    context.declare_output = &DeclareOutput;
    context.report_error = &ReportError;
    return context;
  }

  static void ReportError(int32_t status, const char* message) {
    current()->calls.push_back("report_error");
    current()->reports.push_back({status, message});
  }

 private:
  static RecordingHost*& current() {
    static RecordingHost* host = nullptr;
    return host;
  }

  static void RegisterOp(const OpInfo* info, int32_t* id_out) {
    RecordingHost& host = *current();
    host.calls.push_back(std::string("register_op ") + info->name);
    RegisteredOp op;
    op.name = info->name;
    op.info = *info;
    // Read before the slot is written below, so a test can see what the library put there.
    op.id_on_entry = *id_out;
    const size_t index = host.ops.size();
    // With ids {0, 21, 22} the first call leaves the slot alone and the second writes 21. Calls
    // beyond the end of the list write nothing either.
    if (index < host.ids_to_write.size() && host.ids_to_write[index] != 0) {
      *id_out = host.ids_to_write[index];
    }
    host.ops.push_back(op);
  }

  static void RegisterKernels(int32_t backend, const OpKernelTable* table) {
    RecordingHost& host = *current();
    host.calls.push_back("register_kernels");
    if (host.ops.empty()) return;
    // The table is matched to its operator by call order and not by op_id, which may be 0 for
    // several operators.
    RegisteredOp& op = host.ops.back();
    op.kernels_backend = backend;
    std::memcpy(&op.kernels, table, sizeof op.kernels);
    op.has_kernels = true;
  }

  static void SetOutputType(int32_t dtype, int32_t layout) {
    current()->calls.push_back("set_output_type");
    current()->output_types.push_back({dtype, layout});
  }

  static void DeclareOutput(const TensorInfo* output) {
    current()->calls.push_back("declare_output");
    current()->declared_outputs.push_back(*output);
  }
};

inline TensorInfo Tensor(int32_t dtype, int32_t layout, uint32_t d0, uint32_t d1, uint32_t d2,
                         uint32_t d3) {
  return TensorInfo{dtype, layout, {d0, d1, d2, d3}, 0};
}

}  // namespace qvx::taau::testing
