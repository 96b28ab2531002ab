// What an operator really runs: one dispatch callback recorded into an observing command
// list, on a device wrapper that passes create and prepare through to the host's device and
// notes each pipeline's bytecode and each view it writes. This follows the compiled shaders
// and the operator's bindings as they are, whatever shape the kernels take.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace qvx::taau::host {

enum class ViewKind { kBufferUav, kBufferSrv, kTextureUav, kTextureSrv };

struct ProbedView {
  ViewKind kind;
  uint64_t bytes;  // of the resource the view covers
};

struct ProbedConstants {
  UINT parameter;
  UINT offset;
  std::vector<uint32_t> values;
};

struct ProbedTable {
  UINT parameter;
  size_t descriptor;  // index into the prepare's GPU descriptor handles
  ProbedView view;
};

// One Dispatch the operator recorded, with the state it set for it.
struct ProbedKernel {
  ComPtr<ID3D12RootSignature> root_signature;
  ComPtr<ID3D12PipelineState> pipeline_state;
  std::vector<uint8_t> bytecode;  // of the pipeline state
  std::vector<ProbedConstants> constants;
  std::vector<ProbedTable> tables;  // in root-parameter order
  uint32_t groups[3] = {0, 0, 0};

  uint64_t bytes() const;
  // Records the same calls (with descriptors[t.descriptor] for each table) on list.
  void Record(ID3D12GraphicsCommandList* list, const D3D12_GPU_DESCRIPTOR_HANDLE* descriptors) const;
};

struct ProbedOperator {
  std::vector<ProbedKernel> kernels;
  uint32_t output_width;  // of the operator's first output
  uint32_t output_height;

  uint64_t bytes() const;
};

// Creates, prepares and dispatches op once (never submitted) on the host's device and
// destroys it; throws ToolError naming the operator when a call reports or when the
// operator uses a device or command-list method the wrapper does not pass on.
ProbedOperator ProbeOperator(Host& host, std::string_view op, const std::vector<TensorValue>& inputs);

// Outputs a kernel's thread writes along one axis of the operator's output, from the kernel's
// group count and group size there: the smallest k for which ceil(extent / k) threads take that
// many groups, or 1 / k where k threads share one output.
double OutputsPerThreadAlong(uint32_t extent, uint32_t groups, uint32_t local);

// The handler of the wrappers' generated bases: notes a method that was called but not passed on.
void RecordUnforwarded(const char* interface_name, const char* method_name);

}  // namespace qvx::taau::host
