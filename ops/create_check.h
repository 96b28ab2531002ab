// The check every operator's create makes on the tensors it reads.
#pragma once

#include <cstdint>

#include "gpu/shader_compiler.h"
#include "plugin/errors.h"
#include "plugin/records.h"

namespace qvx::taau::details {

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
