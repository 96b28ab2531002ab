// The check every operator's create makes on the tensors it reads, and what it declares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "gpu/shader_compiler.h"
#include "plugin/errors.h"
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

// Raises -180 naming the operator and the tensor when an extent is 0: an empty tensor leaves
// nothing to compute, and D3D12 admits no buffer view of 0 elements.
inline void CheckNotEmpty(const char* op_name, const char* tensor_name, const TensorInfo& tensor) {
  for (uint32_t extent : tensor.dims) {
    if (extent == 0) {
      throw Exception(kStatusInvalidShape) << op_name << ": " << tensor_name << " has an extent of 0";
    }
  }
}

// Raises -180 naming the operator, the tensor and the code for a layout other than NCHW and
// NHWC: such a tensor counts 0 elements, and D3D12 admits no buffer view of 0 elements.
inline void CheckLayout(const char* op_name, const char* tensor_name, const TensorInfo& tensor) {
  if (tensor.layout != kLayoutNCHW && tensor.layout != kLayoutNHWC) {
    throw Exception(kStatusInvalidShape) << op_name << ": " << tensor_name << " has layout code " << tensor.layout
                                         << "; expected NCHW (" << kLayoutNCHW << ") or NHWC (" << kLayoutNHWC << ")";
  }
}

// Raises -180 naming the operator, the extent and the limit when a kernel's grid along one
// axis needs more thread groups than one Dispatch takes: D3D12 cannot record it. extent_name
// says which extent ("color width"); each group covers pixels_per_group of it. Counted in 64
// bits, so an extent near 2^32 cannot wrap to a small grid.
inline void CheckGroupCount(const char* op_name, const char* extent_name, uint32_t extent, uint32_t pixels_per_group) {
  const uint64_t groups = (uint64_t{extent} + pixels_per_group - 1) / pixels_per_group;
  if (groups > kMaxGroupsPerDimension) {
    throw Exception(kStatusInvalidShape) << op_name << ": " << extent_name << " of " << extent << " needs " << groups
                                         << " thread groups; a dispatch takes at most " << kMaxGroupsPerDimension
                                         << " per dimension (" << extent_name << " at most "
                                         << uint64_t{kMaxGroupsPerDimension} * pixels_per_group << ")";
  }
}

}  // namespace qvx::taau::details
