// SPIR-V reflection of a compute shader's resource bindings, and the rewriting of typed
// storage image / texel buffer formats to those of the views bound at dispatch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qvx::taau::standin::details {

enum class BindingKind {
  kUniformBuffer,       // cbuffer / ConstantBuffer<T>       (b)
  kStorageBuffer,       // structured or raw buffers          (t/u)
  kUniformTexelBuffer,  // Buffer<T>                          (t)
  kStorageTexelBuffer,  // RWBuffer<T>                        (u)
  kSampledImage,        // Texture2D<T>                       (t)
  kStorageImage,        // RWTexture2D<T>                     (u)
  kSampler,             // SamplerState                       (s)
  kOther,
};

const char* BindingKindName(BindingKind kind);

enum class ScalarKind { kFloat, kSigned, kUnsigned, kNone };

struct ShaderBinding {
  uint32_t set = 0;
  uint32_t binding = 0;
  BindingKind kind = BindingKind::kOther;
  uint32_t variable = 0;        // OpVariable id
  uint32_t dim = 0;             // spv::Dim of image types
  uint32_t format = 0;          // spv::ImageFormat of image types
  ScalarKind sampled_type = ScalarKind::kNone;
  uint32_t block_size = 0;      // bytes, uniform buffers
  uint32_t array_size = 1;
  std::string name;
};

struct ShaderReflection {
  std::string entry_point;
  uint32_t local_size[3] = {1, 1, 1};
  std::vector<ShaderBinding> bindings;
};

// Reads a compute module; "" on success, else what is wrong with it.
std::string ReflectShader(std::span<const uint32_t> words, ShaderReflection* out);

// A copy of `words` in which each listed variable's image type has the given spv::ImageFormat.
// Variables sharing one image type but wanting different formats get image and pointer types of
// their own; their OpVariable and loads are retyped. Adds StorageImageExtendedFormats when a
// format needs it.
std::vector<uint32_t> RewriteImageFormats(std::span<const uint32_t> words,
                                          const std::vector<std::pair<uint32_t, uint32_t>>& variable_formats);

}  // namespace qvx::taau::standin::details
