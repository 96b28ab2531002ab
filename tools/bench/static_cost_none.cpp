// Builds whose D3DCompile produces DXBC: no static cost table.
#include "tools/bench/static_cost.h"

namespace qvx::taau::host {

std::optional<ShaderCost> CountShaderCost(std::span<const uint8_t>, std::string* why) {
  *why = "the static cost table reads SPIR-V shaders and needs the Linux build";
  return std::nullopt;
}

}  // namespace qvx::taau::host
