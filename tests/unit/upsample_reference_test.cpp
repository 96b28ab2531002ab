// The upsample reference against the hand values of the Gaussian upsample: the nine weights as
// products of per-axis factors, the temporal weight, halfway rounding, clamped neighbours and
// missing planes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "host/half.h"
#include "cpu/upsample_shader.h"

namespace qvx::taau::reference {
namespace {

// Where output pixel (x, y) samples the input, and the factors of its neighbourhood: the
// shader's x and y parts side by side.
struct UpsampleSample {
  std::array<float, 2> pos_o;  // sample position in input pixels, within the clamp bounds
  std::array<float, 2> pos_k;  // nearest input pixel
  std::array<float, 2> dko;    // pos_o - pos_k
  // Per axis (x, y), the factors of the neighbours at kUpsampleOffsets.
  std::array<std::array<float, kUpsampleTaps>, 2> axis_weights;
  float temporal_weight;  // the centre's x factor times its y factor
};

UpsampleSample UpsampleSamplePoint(uint32_t x, uint32_t y, float jitter_x, float jitter_y,
                                   const UpsampleSizes& sizes, const Exp2Fn& exp2 = {}) {
  UpsampleSample sample{};
  const AxisSample axes[2] = {SampleAxis(x, jitter_x, sizes.src_width, exp2),
                              SampleAxis(y, jitter_y, sizes.src_height, exp2)};
  for (int axis = 0; axis < 2; ++axis) {
    sample.pos_o[axis] = axes[axis].pos_o;
    sample.pos_k[axis] = axes[axis].pos_k;
    sample.dko[axis] = axes[axis].dko;
    sample.axis_weights[axis] = axes[axis].weights;
  }
  sample.temporal_weight = sample.axis_weights[0][kUpsampleCentre] * sample.axis_weights[1][kUpsampleCentre];
  return sample;
}

constexpr float kHandTolerance = 5e-6f;  // the hand values carry five decimals

TEST(UpsampleReference, ExponentFactorAndRounding) {
  EXPECT_NEAR(UpsampleExpFactor(), -2.2634676f, 1e-6f);
  EXPECT_EQ(UpsampleExp2Factor(), -3.26549339f);  // the shader's literal
  const float cases[][2] = {{0.5f, 0.0f},  {1.5f, 2.0f}, {2.5f, 2.0f}, {-0.5f, -0.0f},
                            {-1.5f, -2.0f}, {0.49f, 0.0f}, {2.51f, 3.0f}, {-0.25f, -0.0f}};
  for (const auto& [value, rounded] : cases) {
    EXPECT_EQ(RoundHalfToEven(value), rounded) << value;
    EXPECT_EQ(std::signbit(RoundHalfToEven(value)), std::signbit(rounded)) << value;
  }
}

TEST(UpsampleReference, NineWeightsAtOutputPixelZero) {
  const UpsampleSample s = UpsampleSamplePoint(0, 0, 0.0f, 0.0f, MakeUpsampleSizes(3, 5));
  EXPECT_EQ(s.pos_o[0], -0.25f);
  EXPECT_EQ(s.pos_k[0], 0.0f);
  EXPECT_EQ(s.dko[1], -0.25f);
  // x offset outermost.
  const float expected[kUpsampleTaps][kUpsampleTaps] = {
      {0.07836f, 0.24301f, 0.00815f}, {0.24301f, 0.75357f, 0.02527f}, {0.00815f, 0.02527f, 0.00085f}};
  for (uint32_t i = 0; i < kUpsampleTaps; ++i) {
    for (uint32_t j = 0; j < kUpsampleTaps; ++j) {
      EXPECT_NEAR(s.axis_weights[0][i] * s.axis_weights[1][j], expected[i][j], kHandTolerance)
          << "neighbour (" << kUpsampleOffsets[i] << ", " << kUpsampleOffsets[j] << ")";
    }
  }
  EXPECT_EQ(s.temporal_weight, s.axis_weights[0][kUpsampleCentre] * s.axis_weights[1][kUpsampleCentre]);
}

TEST(UpsampleReference, SamplePositionsAndTemporalWeights) {
  struct Case {
    const char* name;
    uint32_t x, y;
    float jx, jy;
    float pos_k_x, dko_x, centre_weight;
  };
  const Case cases[] = {
      {"zero jitter, odd pixel", 3, 5, 0.0f, 0.0f, 1.0f, 0.25f, 0.75357f},
      {"zero jitter, even pixel", 4, 2, 0.0f, 0.0f, 2.0f, -0.25f, 0.75357f},
      {"x 0.25, column 1 halfway down to 0", 1, 0, 0.25f, 0.0f, 0.0f, 0.5f, 0.49296f},
      {"x 0.25, column 3 halfway up to 2", 3, 0, 0.25f, 0.0f, 2.0f, -0.5f, 0.49296f},
      {"(0.25, 0.25) at (1, 1): minimum weight", 1, 1, 0.25f, 0.25f, 0.0f, 0.5f, 0.32247f},
      {"x 1, column 0", 0, 0, 1.0f, 0.0f, 1.0f, -0.25f, 0.75357f},
  };
  for (const Case& k : cases) {
    const UpsampleSample s = UpsampleSamplePoint(k.x, k.y, k.jx, k.jy, MakeUpsampleSizes(4, 4));
    EXPECT_EQ(s.pos_k[0], k.pos_k_x) << k.name;
    EXPECT_EQ(s.dko[0], k.dko_x) << k.name;
    EXPECT_NEAR(s.temporal_weight, k.centre_weight, kHandTolerance) << k.name;
  }
}

struct Frame {
  UpsampleSizes sizes;
  std::vector<float> input;
  std::vector<float> upsampled;
  std::vector<float> weight;
};

// A horizontal ramp c(x) = x + 10 c in every plane, run through the reference.
Frame RunRamp(uint32_t height, uint32_t width, float jx, float jy, uint32_t planes = 3) {
  Frame f{MakeUpsampleSizes(height, width), {}, {}, {}};
  const uint32_t plane = height * width;
  f.input.resize(size_t{planes} * plane);
  for (uint32_t i = 0; i < f.input.size(); ++i) f.input[i] = float(i % width) + 10.0f * float(i / plane);
  const uint32_t dst_plane = f.sizes.dst_height * f.sizes.dst_width;
  f.upsampled.assign(size_t{3} * dst_plane, -7.0f);
  f.weight.assign(dst_plane, -7.0f);
  Upsample(f.input, jx, jy, f.sizes, f.upsampled, f.weight, false);
  return f;
}

TEST(UpsampleReference, ColumnZeroCarriesTheClampedNeighbourWeights) {
  const Frame f = RunRamp(3, 5, 0.0f, 0.0f);
  const UpsampleSample s = UpsampleSamplePoint(0, 0, 0.0f, 0.0f, f.sizes);
  const auto& x_weights = s.axis_weights[0];
  // Neighbour column -1 reads column 0 (value 0); only column 1 contributes, whatever the rows.
  const float expected = x_weights[2] / std::accumulate(x_weights.begin(), x_weights.end(), 0.0f);
  EXPECT_NEAR(f.upsampled[0], expected, 1e-6f);
  EXPECT_NEAR(f.weight[0], 0.75357f, kHandTolerance);
}

TEST(UpsampleReference, UniformColourStaysUniform) {
  const UpsampleSizes sizes = MakeUpsampleSizes(3, 5);
  std::vector<float> input(3 * 15, 0.625f);
  std::vector<float> upsampled(3 * 60), weight(60);
  Upsample(input, 0.3f, -0.2f, sizes, upsampled, weight, false);
  // Positive terms: a row sum rounds each term at most 3 times, the sum over rows 3 more, each
  // factor sum twice and their product once, and the quotient once: within 12 units of
  // roundoff (2^-24) of the colour.
  const float bound = 12 * 0x1p-24f * 0.625f;
  for (float v : upsampled) ASSERT_NEAR(v, 0.625f, bound);
}

TEST(UpsampleReference, JitterOfOnePixelRepeatsTheLastColumnAtTheRightEdge) {
  const Frame f = RunRamp(3, 5, 1.0f, 0.0f);
  const uint32_t dst_width = f.sizes.dst_width;
  for (uint32_t y = 0; y < f.sizes.dst_height; ++y) {
    // The last two output columns sample past the last input column: all reads clamp to it.
    EXPECT_NEAR(f.upsampled[y * dst_width + dst_width - 1], 4.0f, 4e-6f) << y;
    EXPECT_NEAR(f.upsampled[y * dst_width + dst_width - 2], 4.0f, 4e-6f) << y;
  }
  // Interior: one input pixel to the right of the unjittered sample two output columns on.
  const Frame still = RunRamp(3, 5, 0.0f, 0.0f);
  EXPECT_FLOAT_EQ(f.upsampled[dst_width + 3], still.upsampled[dst_width + 5]);
}

TEST(UpsampleReference, FarAndNonFiniteJittersFollowTheFormula) {
  // 4 x 4 input, ramp along x. dKO by hand per output parity (even, odd) on each axis, from
  // pos_o = x / 2 -+ 0.25 + jitter; the temporal weight is exp(|dKO|^2 * factor). A sample past
  // the left or right edge reads only that column; edge < 0: x stays inside and the colour is
  // that of zero jitter. Infinities go to the bound on their side and NaN to the lower one,
  // where every float is whole: dKO 0 on that axis.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float jx, jy;
    float dko_x[2], dko_y[2];
    float edge;  // input column every read lands on, or -1
  };
  const Case cases[] = {
      {-20.3f, 0.0f, {0.45f, -0.05f}, {-0.25f, 0.25f}, 0.0f},
      {0.0f, -40.4f, {-0.25f, 0.25f}, {0.35f, -0.15f}, -1.0f},
      {20.0f, -20.0f, {-0.25f, 0.25f}, {-0.25f, 0.25f}, 3.0f},
      {-20.0f, 20.0f, {-0.25f, 0.25f}, {-0.25f, 0.25f}, 0.0f},
      {1e6f, -1e6f, {-0.25f, 0.25f}, {-0.25f, 0.25f}, 3.0f},
      {-1e6f, 1e6f, {-0.25f, 0.25f}, {-0.25f, 0.25f}, 0.0f},
      {1e30f, -1e30f, {0.0f, 0.0f}, {0.0f, 0.0f}, 3.0f},
      {-1e30f, 1e30f, {0.0f, 0.0f}, {0.0f, 0.0f}, 0.0f},
      {kInf, -kInf, {0.0f, 0.0f}, {0.0f, 0.0f}, 3.0f},
      {kNaN, 0.0f, {0.0f, 0.0f}, {-0.25f, 0.25f}, 0.0f},
      {0.0f, kNaN, {-0.25f, 0.25f}, {0.0f, 0.0f}, -1.0f},
      {kNaN, kNaN, {0.0f, 0.0f}, {0.0f, 0.0f}, 0.0f},
  };
  const double factor = -0.5 / (0.47 * 0.47);
  const Frame still = RunRamp(4, 4, 0.0f, 0.0f);
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "jitter (" << k.jx << ", " << k.jy << ")");
    const Frame f = RunRamp(4, 4, k.jx, k.jy);
    const uint32_t dst_width = f.sizes.dst_width;
    const uint32_t dst_plane = dst_width * f.sizes.dst_height;
    for (uint32_t y = 0; y < f.sizes.dst_height; ++y) {
      for (uint32_t x = 0; x < dst_width; ++x) {
        const double dx = k.dko_x[x & 1];
        const double dy = k.dko_y[y & 1];
        const uint32_t i = y * dst_width + x;
        ASSERT_NEAR(f.weight[i], std::exp((dx * dx + dy * dy) * factor), 1e-5) << "weight at " << x << ", " << y;
        for (uint32_t c = 0; c < 3; ++c) {
          const float expected = k.edge >= 0.0f ? k.edge + 10.0f * float(c) : still.upsampled[i + c * dst_plane];
          ASSERT_NEAR(f.upsampled[i + c * dst_plane], expected, 4e-5f) << "plane " << c << " at " << x << ", " << y;
        }
      }
    }
  }
  // Within the bounds the position is left alone; beyond them it is the whole bound 2^24.
  EXPECT_EQ(UpsampleSamplePoint(0, 0, 15.0f, -15.0f, MakeUpsampleSizes(3, 5)).pos_o[0], 14.75f);
  EXPECT_EQ(UpsampleSamplePoint(0, 0, 1e30f, -kInf, MakeUpsampleSizes(3, 5)).pos_o[1], -16777216.0f);
  EXPECT_EQ(UpsampleSamplePoint(0, 0, kNaN, 0.0f, MakeUpsampleSizes(3, 5)).pos_o[0], -16777216.0f);
}

// Each output pixel on its own: the nine reads of its UpsampleSamplePoint, each neighbourhood row
// weighted along x, the rows along y, over the factor sums' product.
float PixelByItself(const std::vector<float>& input, const UpsampleSizes& sizes, uint32_t x, uint32_t y,
                    uint32_t c, float jx, float jy) {
  const UpsampleSample s = UpsampleSamplePoint(x, y, jx, jy, sizes);
  auto clamped = [](float k, int32_t offset, uint32_t size) {
    return std::min<uint32_t>(static_cast<uint32_t>(std::max(static_cast<int32_t>(k) + offset, 0)), size - 1);
  };
  float total = 0.0f;
  for (uint32_t j = 0; j < kUpsampleTaps; ++j) {
    const uint32_t sy = clamped(s.pos_k[1], kUpsampleOffsets[j], sizes.src_height);
    float row = 0.0f;
    for (uint32_t i = 0; i < kUpsampleTaps; ++i) {
      const uint32_t sx = clamped(s.pos_k[0], kUpsampleOffsets[i], sizes.src_width);
      const float pixel = input[(c * sizes.src_height + sy) * sizes.src_width + sx];
      row = i == 0 ? pixel * s.axis_weights[0][i] : row + pixel * s.axis_weights[0][i];
    }
    total = j == 0 ? row * s.axis_weights[1][j] : total + row * s.axis_weights[1][j];
  }
  const auto& w = s.axis_weights;
  return total / ((w[0][0] + w[0][1] + w[0][2]) * (w[1][0] + w[1][1] + w[1][2]));
}

TEST(UpsampleReference, EveryRowSplitGivesEachPixelsOwnValueBitForBit) {
  // Source rows are shared by neighbouring output rows and reused across them: jitters that
  // move the nearest row on either parity, clamp it at an edge or pin it; bands of 2, of 6 and
  // the rest, and the whole grid in one call.
  const UpsampleSizes sizes = MakeUpsampleSizes(9, 7);
  std::vector<float> input(3 * 63);
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.7f * float(i)) * 3.0f + 0.1f * float(i % 5);
  const float jitters[][2] = {{0.0f, 0.0f}, {0.3f, -0.49f}, {-0.26f, 0.24f}, {1.7f, -3.2f}, {-20.0f, 20.0f}};
  const uint32_t plane = sizes.dst_width * sizes.dst_height;
  for (const auto& [jx, jy] : jitters) {
    for (const std::vector<uint32_t>& bounds :
         {std::vector<uint32_t>{0, sizes.dst_height}, std::vector<uint32_t>{0, 2, 8, sizes.dst_height}}) {
      SCOPED_TRACE(::testing::Message() << "jitter (" << jx << ", " << jy << "), " << bounds.size() - 1 << " bands");
      std::vector<float> upsampled(3 * plane), weight(plane);
      for (size_t b = 0; b + 1 < bounds.size(); ++b) {
        Upsample(input, jx, jy, sizes, upsampled, weight, false, {}, {bounds[b], bounds[b + 1]});
      }
      for (uint32_t y = 0; y < sizes.dst_height; ++y) {
        for (uint32_t x = 0; x < sizes.dst_width; ++x) {
          ASSERT_EQ(weight[y * sizes.dst_width + x], UpsampleSamplePoint(x, y, jx, jy, sizes).temporal_weight);
          for (uint32_t c = 0; c < 3; ++c) {
            ASSERT_EQ(upsampled[c * plane + y * sizes.dst_width + x], PixelByItself(input, sizes, x, y, c, jx, jy))
                << "plane " << c << " at " << x << ", " << y;
          }
        }
      }
    }
  }
}

TEST(UpsampleReference, MissingPlanesReadAsZeroAndAreNotWritten) {
  const Frame one = RunRamp(2, 3, 0.0f, 0.0f, 1);
  const uint32_t dst_plane = one.sizes.dst_height * one.sizes.dst_width;
  for (uint32_t i = dst_plane; i < 3 * dst_plane; ++i) ASSERT_EQ(one.upsampled[i], 0.0f) << i;

  const UpsampleSizes sizes = MakeUpsampleSizes(2, 3);
  std::vector<float> input(3 * 6, 1.0f);
  std::vector<float> upsampled(2 * 24 + 5, -7.0f);  // plane 2 not held whole
  std::vector<float> weight(23, -7.0f);             // the weight plane not held whole
  Upsample(input, 0.0f, 0.0f, sizes, upsampled, weight, false);
  for (uint32_t i = 0; i < 48; ++i) ASSERT_NEAR(upsampled[i], 1.0f, 2e-7f) << i;
  for (size_t i = 48; i < upsampled.size(); ++i) ASSERT_EQ(upsampled[i], -7.0f) << i;
  for (float w : weight) ASSERT_EQ(w, -7.0f);
}

TEST(UpsampleReference, Float16RoundsEveryStoredValue) {
  const UpsampleSizes sizes = MakeUpsampleSizes(2, 2);
  std::vector<float> input(12);
  for (size_t i = 0; i < input.size(); ++i) input[i] = 0.1f * float(i + 1);
  std::vector<float> upsampled(48), weight(16);
  Upsample(input, 0.1f, 0.0f, sizes, upsampled, weight, true);
  for (float v : upsampled) ASSERT_EQ(v, host::RoundToHalf(v));
  for (float w : weight) ASSERT_EQ(w, host::RoundToHalf(w));
  EXPECT_EQ(weight[5], host::RoundToHalf(UpsampleSamplePoint(1, 1, host::RoundToHalf(0.1f), 0.0f, sizes)
                                             .temporal_weight));
}

}  // namespace
}  // namespace qvx::taau::reference
