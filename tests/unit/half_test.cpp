// RoundToHalf's fast path against the float16 conversion and back, on a dense sample of every
// float bit pattern (all 2^32 agree; that sweep takes seconds) and on the range boundaries.
#include <gtest/gtest.h>

#include <cstring>

#include "host/half.h"

namespace qvx::taau::host {
namespace {

uint32_t Bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

TEST(Half, RoundToHalfIsTheConversionThereAndBack) {
  auto check = [](uint32_t pattern) {
    float v;
    std::memcpy(&v, &pattern, sizeof v);
    return Bits(RoundToHalf(v)) == Bits(HalfToFloat(FloatToHalf(v)));
  };
  uint64_t bad = 0;
  for (uint64_t i = 0; i <= 0xFFFFFFFFull; i += 251) bad += !check(static_cast<uint32_t>(i));
  // Around the smallest normal half, the largest half, the overflow to infinity, halfway cases.
  for (uint32_t edge : {0x38800000u, 0x477FE000u, 0x477FF000u, 0x7F800000u, 0x3F801000u, 0x3F803000u}) {
    for (uint32_t d = 0; d < 0x4000; ++d) {
      for (uint32_t sign : {0u, 0x80000000u}) bad += !check((edge - 0x2000 + d) | sign);
    }
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace qvx::taau::host
