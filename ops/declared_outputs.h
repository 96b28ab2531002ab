// What an operator's create declares, as a plain record every caller can hold: the tools, the
// Python sessions and the CPU twin include it without the platform's headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "plugin/records.h"

namespace qvx::taau::details {

// The outputs an operator's create declares, in order: what its shape checks give for the
// inputs, asked by create itself and by every caller that needs the shapes before a run.
// written_planes says, per output, how many of its H x W planes from the start the kernels write
// at most (as HeldPlanes counts them); every element after those keeps what the buffer held.
struct DeclaredOutputs {
  uint32_t count = 0;
  TensorInfo infos[2]{};
  uint32_t written_planes[2]{};
  std::span<const TensorInfo> view() const { return {infos, count}; }
};

// Elements of output `output`, from its start, that a dispatch writes; the rest are left as the
// buffer held them. Read as NCHW, as the kernels read every tensor.
inline uint64_t WrittenElements(const DeclaredOutputs& outputs, uint32_t output) {
  const TensorInfo& info = outputs.infos[output];
  const uint64_t plane = uint64_t{info.dims[2]} * info.dims[3];
  const uint64_t planes = uint64_t{info.dims[0]} * info.dims[1];
  return std::min<uint64_t>(planes, outputs.written_planes[output]) * plane;
}

}  // namespace qvx::taau::details
