// The unjitter reference against hand-derived blends: signed factors, clamped borders,
// missing planes.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "host/half.h"
#include "cpu/unjitter_color.h"

namespace qvx::taau::reference {
namespace {

// Height and width differ, so swapping them anywhere would shift the indices and show up in the
// results.
constexpr uint32_t kHeight = 4;
constexpr uint32_t kWidth = 5;
constexpr uint32_t kPlane = kHeight * kWidth;

// Distinct values per pixel and plane: p(c, x, y) = 1 + c * 0.5 + x * 0.125 + y * 1.75 + x * x * 0.03.
float P(uint32_t c, uint32_t x, uint32_t y) {
  // The x * x term makes the step to the left differ from the step to the right. On a straight
  // ramp, 1.25 * p(x) - 0.25 * p(x - 1) equals 0.75 * p(x) + 0.25 * p(x + 1), and choosing the
  // wrong neighbour in x would go unseen.
  return 1.0f + c * 0.5f + x * 0.125f + y * 1.75f + x * x * 0.03f;
}

// Lays the planes one after another, each row by row, so pixel (x, y) of plane c is at c * 20 + y
// * 5 + x.
std::vector<float> Image(uint32_t planes) {
  std::vector<float> image(size_t{planes} * kPlane);
  for (uint32_t c = 0; c < planes; ++c) {
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) image[c * kPlane + y * kWidth + x] = P(c, x, y);
    }
  }
  return image;
}

std::vector<float> RunUnjitter(const std::vector<float>& input, float jx, float jy, size_t output_size,
                       bool float16 = false) {
  // P is never below 1, so -7 marks the elements the unjitter left alone and sets them apart from
  // zeros it wrote.
  std::vector<float> output(output_size, -7.0f);
  UnjitterColor(input, jx, jy, {kHeight, kWidth}, output, float16);
  return output;
}

struct BlendCase {
  const char* name;
  float jx, jy;
  uint32_t x, y;
  // Takes the channel as an argument, so one formula serves all three planes.
  float (*expected)(uint32_t c, uint32_t x, uint32_t y);
};

// The sign of the jitter picks the neighbour, and the signed value stays the factor: own pixel
// times 1 - j plus neighbour times j. For j = -0.25 at (2, 1) in plane 0 that is 1.25 * 3.12 -
// 0.25 * 2.905 = 3.17375, outside the range of the two pixels.
TEST(UnjitterReference, BlendsWithTheSignedJitterAsFactors) {
  const BlendCase cases[] = {
      {"zero jitter", 0.0f, 0.0f, 2, 1, [](uint32_t c, uint32_t x, uint32_t y) { return P(c, x, y); }},
      {"x +0.25", 0.25f, 0.0f, 2, 1,
       [](uint32_t c, uint32_t x, uint32_t y) { return 0.75f * P(c, x, y) + 0.25f * P(c, x + 1, y); }},
      {"x -0.25 extrapolates", -0.25f, 0.0f, 2, 1,
       [](uint32_t c, uint32_t x, uint32_t y) { return 1.25f * P(c, x, y) - 0.25f * P(c, x - 1, y); }},
      {"y -0.25 extrapolates", 0.0f, -0.25f, 2, 2,
       [](uint32_t c, uint32_t x, uint32_t y) { return 1.25f * P(c, x, y) - 0.25f * P(c, x, y - 1); }},
      {"half, half", 0.5f, 0.5f, 1, 1,
       [](uint32_t c, uint32_t x, uint32_t y) {
         return 0.25f * (P(c, x, y) + P(c, x + 1, y) + P(c, x, y + 1) + P(c, x + 1, y + 1));
       }},
      {"(-0.3, 0.7)", -0.3f, 0.7f, 3, 1,
       [](uint32_t c, uint32_t x, uint32_t y) {
         // Jitter x is negative, so the left neighbour is used with weights 1.3 and -0.3. Jitter y
         // is positive, so the second row is the one below, weighted 0.7.
         const float top = 1.3f * P(c, x, y) - 0.3f * P(c, x - 1, y);
         const float bottom = 1.3f * P(c, x, y + 1) - 0.3f * P(c, x - 1, y + 1);
         return 0.3f * top + 0.7f * bottom;
       }},
      // Borders: the neighbour outside the image is the edge pixel itself.
      {"last column, x > 0", 0.25f, 0.0f, kWidth - 1, 2,
       [](uint32_t c, uint32_t x, uint32_t y) { return P(c, x, y); }},
      {"column 0, x < 0", -0.25f, 0.0f, 0, 2, [](uint32_t c, uint32_t x, uint32_t y) { return P(c, x, y); }},
      {"last row, y > 0", 0.25f, 0.5f, 1, kHeight - 1,
       [](uint32_t c, uint32_t x, uint32_t y) { return 0.75f * P(c, x, y) + 0.25f * P(c, x + 1, y); }},
      {"row 0, y < 0", 0.0f, -0.5f, 3, 0, [](uint32_t c, uint32_t x, uint32_t y) { return P(c, x, y); }},
      {"corner (0, 0), both < 0", -0.4f, -0.6f, 0, 0,
       [](uint32_t c, uint32_t x, uint32_t y) { return P(c, x, y); }},
  };
  const std::vector<float> input = Image(3);
  for (const BlendCase& k : cases) {
    const std::vector<float> output = RunUnjitter(input, k.jx, k.jy, input.size());
    for (uint32_t c = 0; c < 3; ++c) {
      const float expected = k.expected(c, k.x, k.y);
      // The tolerance is relative, about 34 float epsilons, because the expected formulas round in
      // a different order from the code under test.
      EXPECT_NEAR(output[c * kPlane + k.y * kWidth + k.x], expected, 4e-6f * std::fabs(expected))
          << k.name << ", channel " << c;
    }
  }
}

TEST(UnjitterReference, ZeroJitterCopiesEveryElementExactly) {
  const std::vector<float> input = Image(3);
  // Exact equality holds because a factor of 0 leaves a + j * (b - a) equal to a, with no
  // rounding.
  EXPECT_EQ(RunUnjitter(input, 0.0f, 0.0f, input.size()), input);
}

TEST(UnjitterReference, MissingPlanesReadAsZeroAndAreNotWritten) {
  // One-channel colour into a three-plane output: planes 1 and 2 blend zeros.
  const std::vector<float> one_plane = Image(1);
  // The input holds 20 elements and the output 60, so the plane counts of the two views are
  // independent.
  const std::vector<float> output = RunUnjitter(one_plane, 0.25f, 0.0f, 3 * kPlane);
  EXPECT_FLOAT_EQ(output[kWidth + 1], 0.75f * P(0, 1, 1) + 0.25f * P(0, 2, 1));
  // Exactly 0 and not -7: an output plane that exists is written even when the colour has no such
  // plane.
  EXPECT_EQ(output[kPlane + kWidth + 1], 0.0f);
  EXPECT_EQ(output[2 * kPlane + kWidth + 1], 0.0f);

  // A two-and-a-half-plane output view: plane 2 is not held whole and keeps its content.
  const std::vector<float> input = Image(3);
  // 50 elements hold two whole planes of 20, so elements 40 to 49 must keep the fill value.
  const std::vector<float> partial = RunUnjitter(input, 0.0f, 0.0f, 2 * kPlane + kPlane / 2);
  for (uint32_t i = 0; i < 2 * kPlane; ++i) ASSERT_EQ(partial[i], input[i]) << i;
  for (size_t i = 2 * kPlane; i < partial.size(); ++i) ASSERT_EQ(partial[i], -7.0f) << i;

  // Elements past the third plane (a fourth channel) are never written.
  const std::vector<float> four = RunUnjitter(Image(4), 0.5f, 0.5f, 4 * kPlane);
  for (size_t i = 3 * kPlane; i < four.size(); ++i) ASSERT_EQ(four[i], -7.0f) << i;
}

TEST(UnjitterReference, Float16RoundsInputsJitterAndOutputs) {
  const std::vector<float> input = Image(3);
  const float jx = 0.3f;  // not a half value: the view reads it rounded
  const std::vector<float> output = RunUnjitter(input, jx, 0.0f, input.size(), true);
  const float j = host::RoundToHalf(jx);
  const float a = host::RoundToHalf(P(1, 2, 3));
  const float b = host::RoundToHalf(P(1, 3, 3));
  // Pins where rounding happens: the jitter and both pixels are rounded before the blend, the
  // blend runs in float32, and only its result is rounded again.
  EXPECT_EQ(output[kPlane + 3 * kWidth + 2], host::RoundToHalf(a + j * (b - a)));
}

}  // namespace
}  // namespace qvx::taau::reference
