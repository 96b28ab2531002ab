// How the twin's kernels read and write the elements of a tensor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvx::taau::reference {

enum class Storage : uint8_t {
  kFloat32,        // float32 elements of a float32 tensor
  kHalfAsFloat32,  // floats standing for a float16 tensor: read and written rounded to half
  kFloat16,        // binary16 elements of a float16 tensor
};

inline constexpr size_t ElementSize(Storage s) { return s == Storage::kFloat16 ? 2 : 4; }
inline constexpr bool IsHalf(Storage s) { return s != Storage::kFloat32; }

// A tensor's elements in one of the storages; count is in elements.
struct ConstElements {
  const void* data = nullptr;
  size_t count = 0;
  Storage storage = Storage::kFloat32;
};

struct Elements {
  void* data = nullptr;
  size_t count = 0;
  Storage storage = Storage::kFloat32;

  operator ConstElements() const { return {data, count, storage}; }
};

}  // namespace qvx::taau::reference
