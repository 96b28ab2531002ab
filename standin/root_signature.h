// Root signatures: validation as D3D12 does it, the stand-in's serialised form and its parse.
#pragma once

#include <string>
#include <vector>

#include "plugin/platform.h"

namespace qvx::taau::standin::details {

inline constexpr uint32_t kUnboundedRange = 0xFFFFFFFFu;

struct RootRange {
  D3D12_DESCRIPTOR_RANGE_TYPE type;
  uint32_t count;  // kUnboundedRange: up to the end of the heap
  uint32_t base_register;
  uint32_t space;
  uint32_t offset;  // descriptors from the table start, APPEND resolved
};

struct RootParameter {
  D3D12_ROOT_PARAMETER_TYPE type;
  D3D12_SHADER_VISIBILITY visibility;
  std::vector<RootRange> ranges;  // tables
  uint32_t shader_register = 0;   // constants and root descriptors
  uint32_t space = 0;
  uint32_t value_count = 0;  // constants
};

struct RootLayout {
  std::vector<RootParameter> parameters;
  std::vector<D3D12_STATIC_SAMPLER_DESC> samplers;
  D3D12_ROOT_SIGNATURE_FLAGS flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
};

// Checks a version-1 description the way D3D12 does; "" when it is valid, else what is wrong.
std::string ValidateRootSignature(const D3D12_ROOT_SIGNATURE_DESC& desc);
std::vector<uint8_t> SerializeRootLayout(const D3D12_ROOT_SIGNATURE_DESC& desc);
// Reads back what SerializeRootLayout wrote; "" on success, else what is wrong.
std::string ParseRootLayout(const void* data, size_t size, RootLayout* layout);

// "b0", "t3", "u2", "s5" for a range type and register.
std::string RegisterName(D3D12_DESCRIPTOR_RANGE_TYPE type, uint32_t shader_register, uint32_t space);

}  // namespace qvx::taau::standin::details
