// The check every operator's dispatch makes before it records anything.
#pragma once

#include "plugin/errors.h"
#include "plugin/records.h"

namespace qvx::taau::details {

// Raises -140 naming the operator unless its last prepare completed and the host passed a
// command list and descriptor handles; nothing has been recorded at that point.
inline void CheckDispatchable(const char* op_name, bool prepared, const OpDispatchContext& context) {
  if (!prepared) throw Exception(kStatusInternal) << op_name << ": dispatch before a successful prepare";
  if (context.command_list == nullptr || context.gpu_descriptors == nullptr) {
    throw Exception(kStatusInternal) << op_name << ": dispatch without a command list or descriptors";
  }
}

}  // namespace qvx::taau::details
