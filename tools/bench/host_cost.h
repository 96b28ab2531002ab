// The host cost of one dispatch callback, recording into a command list of its own, against the
// bare D3D12 calls it must make, and the allocations it makes beyond theirs.
#pragma once

#include <string>
#include <vector>

#include "tools/bench/measure.h"
#include "tools/bench/probe.h"

namespace qvx::taau::host::bench {

struct HostFigure {
  std::string op;
  double dispatch_ns = 0;
  double bare_ns = 0;
  double allocations = 0;  // per dispatch callback, beyond those of the bare calls
};

struct HostSubject {
  std::string op;
  PreparedOp* prepared;
  const RegisteredOp* registered;
  // What the operator records, made with the bare D3D12 calls: what any implementation of its
  // dispatch has to do at least.
  std::vector<ProbedKernel> bare;
};

// What times the callbacks: Google Benchmark where the build has it, else a steady-clock loop.
const char* HostTimer();

// Measures each subject; benchmark_args go to Google Benchmark.
std::vector<HostFigure> MeasureHost(Device& device, std::vector<HostSubject>& subjects,
                                    const std::vector<std::string>& benchmark_args);

std::string AllocationsText(double allocations);

}  // namespace qvx::taau::host::bench
