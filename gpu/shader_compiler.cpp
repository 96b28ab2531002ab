/*
 * Turns HLSL text plus a set of macros into bytecode bytes. Callers fill a ShaderMacros, directly
 * or through the type and integer helpers, and CompileShader hands its entries to the platform
 * table's compile function. Failures surface as exceptions that carry the compiler's message when
 * there is one, and the compiler's blobs are released on every path.
 */
#include "gpu/shader_compiler.h"

#include <cstring>
#include <utility>

#include "gpu/com_ptr.h"
#include "plugin/errors.h"

namespace qvx::taau::details {
namespace {

// The blob's text up to its NUL; the size bound only guards against a blob without one.
std::string_view BlobText(ID3DBlob& blob) {
  const auto* text = static_cast<const char*>(blob.GetBufferPointer());
  if (text == nullptr) return {};
  return {text, strnlen(text, blob.GetBufferSize())};
}

}  // namespace

ShaderMacros& ShaderMacros::Define(std::string_view name, std::string value) {
  // The map's transparent comparison allows a lookup by string_view, so a key string is built only
  // for a new name.
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace(std::string(name), std::move(value));
  }
  return *this;
}

const char* HlslTypeName(int32_t dtype) {
  switch (dtype) {
    case kDTypeFloat32:
      return "float";
    case kDTypeFloat16:
      return "half";
    case kDTypeInt32:
      return "int";
    default:
      throw Exception(kStatusInternal) << "Unsupported shader data type: " << dtype;
  }
}

ShaderMacros& DefineTypeMacro(ShaderMacros& macros, std::string_view name, int32_t dtype,
                              uint32_t width) {
  std::string value = HlslTypeName(dtype);
  // Widths 0 and 1 both give the scalar: float16 yields "half" at width 1 and "half3" at width 3.
  if (width >= 2) value += std::to_string(width);
  return macros.Define(name, std::move(value));
}

ShaderMacros& DefineUintMacro(ShaderMacros& macros, std::string_view name, uint32_t value) {
  return macros.Define(name, std::to_string(value));
}

std::vector<uint8_t> CompileShader(const ShaderSource& shader, const ShaderMacros& macros,
                                   const PlatformApi& platform) {
  // The compiler reads the name and the macros as NUL-terminated strings; the map's own
  // strings provide that and outlive the call.
  const std::string name(shader.name);
  std::vector<D3D_SHADER_MACRO> defines;
  defines.reserve(macros.entries().size() + 1);
  for (const auto& [macro, value] : macros.entries()) defines.push_back({macro.c_str(), value.c_str()});
  // The compiler takes no macro count and stops at this null pair, which is the extra element
  // reserved above.
  defines.push_back({nullptr, nullptr});

  ComPtr<ID3DBlob> code;
  ComPtr<ID3DBlob> errors;
  const HRESULT hr = platform.compile(shader.source.data(), shader.source.size(), name.c_str(),
                                      defines.data(), nullptr, "main", "cs_5_1",
                                      D3DCOMPILE_ENABLE_STRICTNESS, 0, code.ReleaseAndGetAddressOf(),
                                      errors.ReleaseAndGetAddressOf());
  // Stricter than FAILED: a success code other than S_OK, such as S_FALSE, is also treated as a
  // failure.
  if (hr != S_OK) {
    if (errors) {
      throw Exception(kStatusInternal) << "Can't compile shader " << name << ":\n"
                                       << BlobText(*errors.Get());
    }
    throw Exception(kStatusInternal) << "Can't compile shader " << name;
  }
  // A compiler that reports success without code has still produced nothing to run.
  if (!code) throw Exception(kStatusInternal) << "Can't compile shader " << name;

  const auto* bytes = static_cast<const uint8_t*>(code->GetBufferPointer());
  // The bytes are copied because the blob is released when this function returns.
  return std::vector<uint8_t>(bytes, bytes + code->GetBufferSize());
}

}  // namespace qvx::taau::details
