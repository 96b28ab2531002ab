// The four HLSL shader texts carried by the library (embedded from shaders/ at build time).
#pragma once

#include <string_view>

namespace qvx::taau::details {

struct ShaderSource {
  std::string_view name;
  std::string_view source;  // exact bytes of the file; no terminator counted
};

extern const ShaderSource kCopyToTextureShader;
extern const ShaderSource kReprojectHistoryShader;
extern const ShaderSource kUnjitterColorShader;
extern const ShaderSource kUpsampleShader;

}  // namespace qvx::taau::details
