// The check every operator's create makes on the tensors it reads.
#pragma once

#include <cstdint>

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

}  // namespace qvx::taau::details
