/*
 * Checks how two arrays are compared: the distance between values in representable steps, the
 * largest differences with their positions, NaNs on one side, and the refusal of unequal shapes.
 * Inputs are built in memory and handed straight to UlpDistance or Compare, so no file is read and
 * the file names are just labels for messages. The values are chosen so that the expected counts
 * follow exactly from the float formats.
 */
#include "tools/run/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qvx::taau::host {
namespace {

NpyArray Array(std::vector<float> values, NpyDType dtype = NpyDType::kFloat32,
               std::vector<uint64_t> shape = {}) {
  NpyArray a;
  a.dtype = dtype;
  // An empty shape means one dimension holding all the values. The size has to be read here,
  // before values is moved from.
  a.shape = shape.empty() ? std::vector<uint64_t>{values.size()} : shape;
  a.values = std::move(values);
  return a;
}

// Steps are counted through zero, and both zeros are one point, so -denorm to denorm is 2. In half
// precision 1.0 lies 0x3C00 steps above zero, and -1 to 1 is twice that.
TEST(Compare, UlpDistanceCountsRepresentableSteps) {
  const float one = 1.0f;
  const float denorm = std::numeric_limits<float>::denorm_min();
  struct Case {
    float a, b;
    NpyDType dtype;
    uint64_t ulps;
  } cases[] = {
      {one, one, NpyDType::kFloat32, 0},
      {one, std::nextafter(one, 2.0f), NpyDType::kFloat32, 1},
      {one, std::nextafter(std::nextafter(one, 0.0f), 0.0f), NpyDType::kFloat32, 2},
      {0.0f, -0.0f, NpyDType::kFloat32, 0},
      {denorm, -denorm, NpyDType::kFloat32, 2},
      {one, 1.0f + 1.0f / 1024, NpyDType::kFloat16, 1},  // one half-precision step
      {-one, one, NpyDType::kFloat16, 2 * 0x3C00},
      {std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity(), NpyDType::kFloat32, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UlpDistance(c.a, c.b, c.dtype), c.ulps) << c.a << " vs " << c.b;
    EXPECT_EQ(UlpDistance(c.b, c.a, c.dtype), c.ulps) << "symmetric";
  }
}

TEST(Compare, ReportsLargestDifferencesAndWhere) {
  const NpyArray a = Array({1, 2, 3, 4, 5, 6}, NpyDType::kFloat32, {1, 1, 2, 3});
  NpyArray b = a;
  b.values[1] = std::nextafter(2.0f, 3.0f);  // 1 ulp, tiny absolute difference
  b.values[4] = 5.5f;                         // largest absolute difference
  const Comparison c = Compare(a, "a.npy", b, "b.npy");
  EXPECT_EQ(c.elements, 6u);
  EXPECT_DOUBLE_EQ(c.max_abs, 0.5);
  EXPECT_EQ(IndexText(a.shape, c.max_abs_index), "(0, 0, 1, 1)");
  // Between 4 and 8 neighbouring floats are 2^-21 apart, and 0.5 / 2^-21 = 2^20.
  EXPECT_EQ(c.max_ulps, 1u << 20);  // 5 -> 5.5 is 2^20 float32 steps
  EXPECT_EQ(c.max_ulps_index, 4u);
  EXPECT_EQ(c.nan_mismatches, 0u);
}

TEST(Compare, Float16OnEitherSideCountsHalfUlpsAndNanMismatches) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Comparison c = Compare(Array({1.0f, nan, nan}, NpyDType::kFloat16), "a",
                               Array({1.0f + 2.0f / 1024, nan, 0.0f}), "b");
  EXPECT_EQ(c.ulp_dtype, NpyDType::kFloat16);
  EXPECT_EQ(c.max_ulps, 2u);
  // NaN against NaN at index 1 agrees; NaN against 0 at index 2 is the one mismatch.
  EXPECT_EQ(c.nan_mismatches, 1u);
}

TEST(Compare, ShapeMismatchIsAnError) {
  try {
    Compare(Array({1, 2, 3, 4}, NpyDType::kFloat32, {1, 1, 2, 2}), "a.npy", Array({1, 2, 3, 4}), "b.npy");
    ADD_FAILURE() << "accepted";
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "compare: shapes differ: a.npy has (1, 1, 2, 2), b.npy has (4,)");
  }
}

}  // namespace
}  // namespace qvx::taau::host
