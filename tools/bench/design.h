// The design's figures: device time interleaved with a copy of every byte the kernels' views hold
// and the fixed per-dispatch cost of both, the static cost per output pixel counted from the
// compiled shaders, and a roofline estimate on a reference GPU; their tables and lines.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/bench/measure.h"
#include "tools/bench/probe.h"
#include "tools/bench/static_cost.h"

namespace qvx::taau::host::bench {

// Medians of the interleaved measurement.
struct Interleaved {
  double device_ms = 0;       // the operator
  double copy_ms = 0;         // the copy of the bytes its design moves
  double fixed_ms = 0;        // the operator on the smallest grid: its fixed per-dispatch cost
  double copy_fixed_ms = 0;   // the copy of one element
  uint64_t design_bytes = 0;  // read and written through every view its kernels bind

  // Device time against the copy's with the fixed costs taken off both; "na" when the copy's
  // time is within a tenth of its fixed cost (a size too small to tell).
  std::string NetRatioText() const {
    const double copy_net = copy_ms - copy_fixed_ms;
    if (copy_net <= 0.1 * copy_fixed_ms) return "na";
    return Fixed((device_ms - fixed_ms) / copy_net, 2);
  }
};

// Costs per output pixel of the operator.
struct KernelCost {
  double outputs_per_thread = 1;
  ShaderCost cost;
  double bytes = 0;  // through the kernel's views
};

struct StaticFigure {
  std::vector<KernelCost> kernels;
  ShaderCost copy;        // the copy of the design's bytes
  double min_bytes = 0;   // through the operator's tensors
  double pixels = 0;      // of the operator's first output

  ShaderCost Total() const {
    ShaderCost sum;
    for (const KernelCost& k : kernels) sum += k.cost;
    return sum;
  }
  double Bytes() const {
    double sum = 0;
    for (const KernelCost& k : kernels) sum += k.bytes;
    return sum;
  }
};

struct DeviceFigure {
  std::string op;
  NpyDType dtype = NpyDType::kFloat32;
  std::string groups;  // of each kernel's dispatch
  double device_ms = 0, copy_ms = 0, prepare_ms = 0;
  uint64_t bytes = 0;
  double first_dispatch_ms = 0;  // the first dispatch after prepare, submitted and waited for
  double reference_ms = 0;       // one call of the CPU reference
  uint64_t reference_bytes = 0;  // the element bytes that call reads and writes
  double gpu_ms = 0;             // one call through the GPU path on the prepared instance
  Interleaved interleaved;
  std::optional<StaticFigure> statics;
};

// The static costs per output pixel of what the probe saw; nothing (with *why) when this build
// cannot read its shaders.
std::optional<StaticFigure> StaticCosts(const ProbedOperator& probe, const CopyKernel& copy, uint64_t tensor_bytes,
                                        std::string* why);

// Times the operator and the copy of its design's bytes in the same rounds, each next to its
// fixed per-dispatch cost.
Interleaved MeasureInterleaved(Host& host, const OperatorSpec& op, PreparedOperator& prepared, CopyKernel& copy,
                               NpyDType dtype, uint32_t repeat);

// The interleaved device times, the static costs and the roofline: as tables, and as lines.
void PrintDesignTables(std::ostream& out, const std::vector<DeviceFigure>& figures, const std::string& threads,
                       const std::string& static_why, uint32_t width, uint32_t height);
void PrintDesignLines(std::ostream& out, const std::vector<DeviceFigure>& figures, const std::string& threads,
                      const std::string& size, uint32_t width, uint32_t height);

}  // namespace qvx::taau::host::bench
