// What the host can learn of the adapter behind its device: its name and whether it is a
// software one (a rasteriser on the CPU), the one fact an engine choice needs.
#pragma once

#include <string>

#include "plugin/platform.h"

namespace qvx::taau::host {

struct AdapterInfo {
  std::string name;       // "" when the platform does not say
  bool software = false;  // DXGI_ADAPTER_FLAG_SOFTWARE; on the stand-in a Vulkan device of type CPU
};

// Windows: the DXGI adapter of the device's LUID. Linux: the stand-in's Vulkan device. Throws
// HostError naming the call that failed.
AdapterInfo DescribeAdapter(ID3D12Device* device);

}  // namespace qvx::taau::host
