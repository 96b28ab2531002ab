// Element-wise comparison of two arrays: largest absolute difference and largest ulp distance.
#pragma once

#include <cstdint>
#include <string>

#include "tools/io/npy.h"

namespace qvx::taau::host {

struct Comparison {
  uint64_t elements = 0;
  double max_abs = 0;            // largest |a - b| over elements where neither is NaN
  uint64_t max_abs_index = 0;
  uint64_t max_ulps = 0;         // largest distance in units in the last place of ulp_dtype
  uint64_t max_ulps_index = 0;
  uint64_t nan_mismatches = 0;   // one value NaN, the other not
  NpyDType ulp_dtype = NpyDType::kFloat32;  // float16 when either array is float16
};

// Shapes must match exactly (names are used in the error). Mixed dtypes are compared in
// float16 ulps after rounding the float32 side to float16.
Comparison Compare(const NpyArray& a, const std::string& a_name, const NpyArray& b,
                   const std::string& b_name);

// Distance between two floats counted in representable values of dtype (0 for equal values,
// +0 and -0 included). Neither may be NaN.
uint64_t UlpDistance(float a, float b, NpyDType dtype);

// "(0, 1, 2, 3)": the multi-index of flat element index in shape.
std::string IndexText(const std::vector<uint64_t>& shape, uint64_t index);

}  // namespace qvx::taau::host
