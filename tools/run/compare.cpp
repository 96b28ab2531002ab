/*
 * Measures how far two arrays of equal shape lie apart, in one pass over their flat values. Each
 * pair without a NaN yields an absolute difference and a ulp distance, and the largest of each is
 * kept with its flat index, which IndexText can turn into a position per axis. Ulp distances come
 * from mapping both floats to ordered integers and subtracting.
 */
#include "tools/run/compare.h"

#include <cmath>
#include <cstring>

#include "host/half.h"

namespace qvx::taau::host {
namespace {

// Maps the bit patterns to integers that are ordered like the values and one apart per step.
int64_t OrderedBits(float value, NpyDType dtype) {
  if (dtype == NpyDType::kFloat16) {
    const uint16_t h = FloatToHalf(value);
    const int64_t magnitude = h & 0x7FFF;
    // Negating the magnitude makes both zeros 0 and keeps steps even across zero: the smallest
    // negative and positive halves map to -1 and 1, two steps apart.
    return (h & 0x8000) ? -magnitude : magnitude;
  }
  uint32_t f;
  std::memcpy(&f, &value, sizeof f);
  const int64_t magnitude = f & 0x7FFFFFFFu;
  return (f & 0x80000000u) ? -magnitude : magnitude;
}

}  // namespace

uint64_t UlpDistance(float a, float b, NpyDType dtype) {
  const int64_t d = OrderedBits(a, dtype) - OrderedBits(b, dtype);
  return static_cast<uint64_t>(d < 0 ? -d : d);
}

std::string IndexText(const std::vector<uint64_t>& shape, uint64_t index) {
  std::vector<uint64_t> multi(shape.size());
  // Peels off the last axis first, as it varies fastest: index 17 in (2, 3, 4) gives 1, then 1,
  // then 1.
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] == 0) break;
    multi[i] = index % shape[i];
    index /= shape[i];
  }
  return ShapeText(multi);
}

Comparison Compare(const NpyArray& a, const std::string& a_name, const NpyArray& b,
                   const std::string& b_name) {
  if (a.shape != b.shape) {
    throw ToolError("compare: shapes differ: " + a_name + " has " + ShapeText(a.shape) + ", " +
                    b_name + " has " + ShapeText(b.shape));
  }
  Comparison result;
  result.elements = a.values.size();
  result.ulp_dtype = (a.dtype == NpyDType::kFloat16 || b.dtype == NpyDType::kFloat16)
                         ? NpyDType::kFloat16
                         : NpyDType::kFloat32;
  for (uint64_t i = 0; i < result.elements; ++i) {
    const float x = a.values[i];
    const float y = b.values[i];
    if (std::isnan(x) || std::isnan(y)) {
      if (std::isnan(x) != std::isnan(y)) ++result.nan_mismatches;
      continue;
    }
    // Subtracting equal infinities would give NaN, so infinities are compared instead: equal ones
    // count as 0, everything else as infinite.
    const double abs_diff = (std::isinf(x) || std::isinf(y))
                                ? (x == y ? 0.0 : HUGE_VAL)
                                : std::fabs(static_cast<double>(x) - static_cast<double>(y));
    // The strict comparison keeps the first index that reaches the maximum.
    if (abs_diff > result.max_abs) {
      result.max_abs = abs_diff;
      result.max_abs_index = i;
    }
    const uint64_t ulps = UlpDistance(x, y, result.ulp_dtype);
    if (ulps > result.max_ulps) {
      result.max_ulps = ulps;
      result.max_ulps_index = i;
    }
  }
  return result;
}

}  // namespace qvx::taau::host
