// Run-time compilation of a ShaderSource with the library's macros.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/platform_api.h"
#include "gpu/shader_source.h"

namespace qvx::taau::details {

inline constexpr uint32_t kGroupSize = 8;

// Thread groups along one axis of an output grid: (extent + 7) / 8 in 32-bit arithmetic.
inline constexpr uint32_t GroupCount(uint32_t extent) { return (extent + kGroupSize - 1) / kGroupSize; }

// The most thread groups D3D12 records in one Dispatch along any axis
// (D3D12_CS_DISPATCH_MAX_THREAD_GROUPS_PER_DIMENSION); create refuses grids beyond it.
inline constexpr uint32_t kMaxGroupsPerDimension = 65535;

// Macro definitions with unique names; redefining a name replaces its value.
class ShaderMacros {
 public:
  ShaderMacros& Define(std::string_view name, std::string value);
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// "float", "half" or "int"; raises Exception(-140) for any other element type code.
const char* HlslTypeName(int32_t dtype);
// name = type name, followed by the width's digits when width >= 2.
ShaderMacros& DefineTypeMacro(ShaderMacros& macros, std::string_view name, int32_t dtype, uint32_t width);
ShaderMacros& DefineUintMacro(ShaderMacros& macros, std::string_view name, uint32_t value);

// Compiles for "cs_5_1", entry "main"; raises Exception(-140) on failure.
std::vector<uint8_t> CompileShader(const ShaderSource& shader, const ShaderMacros& macros,
                                   const PlatformApi& platform = kPlatformApi);

}  // namespace qvx::taau::details
