// The CPU reference of the reprojection and copy shaders against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"

namespace qvx::taau::reference {
namespace {

// A velocity tensor of src_width x src_height with every pixel zero except the listed ones.
struct VelocityAt {
  Int2 pixel;
  Float2 velocity;
};
std::vector<float> VelocityField(uint32_t width, uint32_t height, std::vector<VelocityAt> set) {
  std::vector<float> v(2 * size_t{width} * height, 0.0f);
  for (const VelocityAt& p : set) {
    const size_t idx = size_t(p.pixel.y) * width + size_t(p.pixel.x);
    v[idx] = p.velocity.x;
    v[idx + size_t{width} * height] = p.velocity.y;
  }
  return v;
}

// A texture whose texel (x, y) holds (x + 10 y, 100 + x, 200 + y, 1): every texel differs.
RgbaTexture IndexTexture(uint32_t width, uint32_t height) {
  RgbaTexture t{width, height, {}};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      t.texels.push_back({float(x + 10 * y), float(100 + x), float(200 + y), 1.0f});
    }
  }
  return t;
}

TEST(ReprojectReference, CatmullRomWeightsAtHalfAndZeroFraction) {
  // p = 3 texels: tc = 2.5, f = 0.5; the middle fetch lies halfway between centres 2.5 and 3.5.
  const CatmullRomAxes half = Bicubic2DCatmullRom({3.0f / 8, 3.0f / 8}, {8, 8}, {0.125f, 0.125f});
  EXPECT_EQ(half.weight[0].x, -0.0625f);
  EXPECT_EQ(half.weight[1].x, 1.125f);
  EXPECT_EQ(half.weight[2].x, -0.0625f);
  EXPECT_EQ(half.sample[1].x * 8, 3.0f);
  EXPECT_EQ(half.sample[0].x * 8, 1.5f);
  EXPECT_EQ(half.sample[2].x * 8, 4.5f);

  const CatmullRomSamples taps =
      GetBicubic2DCatmullRomSamples({3.0f / 8, 3.0f / 8}, {8, 8}, {0.125f, 0.125f});
  EXPECT_EQ(taps.count, 5u);
  const float expected[5] = {-0.0703125f, -0.0703125f, 1.265625f, -0.0703125f, -0.0703125f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(taps.weight[i], expected[i]) << "tap " << i;
  EXPECT_EQ(taps.final_multiplier, 1.0f / 0.984375f);

  // On a texel centre (p = 2.5) the filter is that one texel.
  const CatmullRomAxes centre = Bicubic2DCatmullRom({2.5f / 8, 2.5f / 8}, {8, 8}, {0.125f, 0.125f});
  EXPECT_EQ(centre.weight[0].x, 0.0f);
  EXPECT_EQ(centre.weight[1].x, 1.0f);
  EXPECT_EQ(centre.weight[2].x, 0.0f);
  EXPECT_EQ(centre.sample[1].x * 8, 2.5f);
}

TEST(ReprojectReference, SourcePixelGoesThroughTheReciprocal) {
  const ReprojectSizes sizes{427, 4, 854, 8};
  struct Case {
    uint32_t x;
    int32_t src_x;
  };
  // 2 * 427 * (1 / 854) = 0.99999994, one short of half the column.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{3, 1}, Case{4, 1}, Case{6, 2},
                       Case{853, 426}}) {
    EXPECT_EQ(SourcePixel(c.x, 0, sizes).x, c.src_x) << "column " << c.x;
  }
  EXPECT_EQ(SourcePixel(0, 7, sizes).y, 3);  // power-of-two height: exact halving
}

TEST(ReprojectReference, DilationKeepsTheFirstOfEquallyLongCandidates) {
  const ReprojectSizes sizes{3, 3, 6, 6};
  struct Case {
    const char* name;
    std::vector<VelocityAt> field;
    Int2 src_xy;
    Float2 expected;
  };
  const Case cases[] = {
      {"centre beats an equal neighbour", {{{1, 1}, {1, 0}}, {{2, 1}, {-1, 0}}}, {1, 1}, {1, 0}},
      {"earlier offset beats an equal later one",
       {{{0, 0}, {0, 2}}, {{2, 2}, {2, 0}}},
       {1, 1},
       {0, 2}},
      {"strictly longer neighbour wins", {{{1, 1}, {1, 0}}, {{1, 2}, {0, -1.5f}}}, {1, 1}, {0, -1.5f}},
      // Pixels of the neighbouring rows next to the edge are not neighbours.
      {"left edge does not wrap to the row above", {{{2, 0}, {5, 0}}, {{2, 2}, {5, 0}}}, {0, 1}, {0, 0}},
      {"corner (0, 0) sees (0, 1), (1, 0), (1, 1)", {{{1, 1}, {0, 3}}}, {0, 0}, {0, 3}},
      {"corner (2, 2) sees (1, 1), (1, 2), (2, 1)", {{{1, 1}, {0, 3}}, {{0, 2}, {9, 9}}}, {2, 2}, {0, 3}},
  };
  for (const Case& c : cases) {
    const Float2 v = DilatedVelocity(VelocityField(3, 3, c.field), c.src_xy, sizes);
    EXPECT_EQ(v.x, c.expected.x) << c.name;
    EXPECT_EQ(v.y, c.expected.y) << c.name;
  }
}

TEST(ReprojectReference, OnScreenBounds) {
  const ReprojectSizes sizes{4, 4, 8, 8};
  struct Case {
    Float2 xy;
    bool onscreen;
  };
  for (const Case c : {Case{{0, 0}, true}, Case{{7.99f, 7.99f}, true}, Case{{8, 0}, false},
                       Case{{0, 8}, false}, Case{{-0.001f, 3}, false}, Case{{3, -1e-30f}, false}}) {
    EXPECT_EQ(OnScreen(c.xy, sizes), c.onscreen) << c.xy.x << ", " << c.xy.y;
  }
}

TEST(ReprojectReference, SamplerWrapsAtTheEdges) {
  const RgbaTexture t = IndexTexture(8, 4);
  // Coordinate 0 lies on the edge: half from column 0, half from column 7.
  EXPECT_EQ(SampleBilinearWrap(t, {0.0f, 0.125f})[1], 0.5f * (100 + 0) + 0.5f * (100 + 7));
  // Past the bottom edge rows 3 and 0 blend.
  EXPECT_EQ(SampleBilinearWrap(t, {1.0f / 16, 1.0f})[2], 0.5f * (200 + 3) + 0.5f * (200 + 0));
  // A quarter of the way from centre 2 to centre 3.
  EXPECT_EQ(SampleBilinearWrap(t, {2.75f / 8, 0.125f})[1], 102.25f);
}

TEST(ReprojectReference, InfiniteTexelsFollowTheSamplersLerps) {
  // Footprint columns 1 and 2, rows 0 and 1 of a 4 x 2 texture; the sampler computes
  // a + f * (b - a) along x, then along y, as lavapipe does: only an infinity in the bottom
  // right texel with both fractions above 0 stays an infinity.
  constexpr float kInf = INFINITY;
  struct Case {
    float t00, t10, t01, t11;  // (column, row)
    float fx, fy;
    float expected;  // NaN: any NaN
  } cases[] = {
      {kInf, 1, 2, 3, 0.5f, 0.5f, NAN},      // the x lerp's a: b - a is -inf, a + f (b - a) NaN
      {1, kInf, 2, 3, 0.5f, 0.5f, NAN},      // the top row is the y lerp's a, even for fy = 0:
      {1, kInf, 2, 3, 0.5f, 0.0f, NAN},      // inf + 0 * -inf
      {1, 2, 3, kInf, 0.5f, 0.5f, kInf},     // the bottom row's b with both f > 0
      {1, 2, 3, -kInf, 0.25f, 0.75f, -kInf},
      {1, 2, 3, kInf, 0.0f, 0.5f, NAN},      // with fx = 0: 0 * inf
      {1, 2, 3, kInf, 0.5f, 0.0f, NAN},      // with fy = 0
      {1, 2, 3, kInf, 0.5f, 0.5f, kInf},
      {1, 2, -kInf, kInf, 0.5f, 0.5f, NAN},  // the bottom row's a
      {1, 2, NAN, 3, 0.5f, 0.5f, NAN},
      {1, 2, 3, 4, 0.5f, 0.5f, 2.5f},        // finite footprints as before
  };

  for (const Case& c : cases) {
    RgbaTexture t{4, 2, std::vector<Texel>(8, Texel{0, 0, 0, 1})};
    t.texels[1][0] = c.t00;
    t.texels[2][0] = c.t10;
    t.texels[5][0] = c.t01;
    t.texels[6][0] = c.t11;
    const float value = SampleBilinearWrap(t, {(1.5f + c.fx) / 4, (0.5f + c.fy) / 2})[0];
    SCOPED_TRACE(testing::Message() << c.t00 << " " << c.t10 << " " << c.t01 << " " << c.t11 << " at " << c.fx
                                    << ", " << c.fy);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(value)) << value;
    } else {
      EXPECT_EQ(value, c.expected);
    }
  }
}

TEST(ReprojectReference, WholeShaderOnPowerOfTwoSizes) {
  const ReprojectSizes sizes{8, 4, 16, 8};
  const RgbaTexture history = IndexTexture(16, 8);

  // Zero velocity: each pixel is its own history texel, mask 1.
  const ReprojectOutputs still =
      ReprojectHistory(history, std::vector<float>(2 * 8 * 4, 0.0f), sizes, false);
  // Uniform (0.5, 0): history_xy = (x - 1, y); column 0 is off screen.
  std::vector<float> velocity(2 * 8 * 4, 0.0f);
  for (size_t i = 0; i < 8 * 4; ++i) velocity[i] = 0.5f;
  const ReprojectOutputs moved = ReprojectHistory(history, velocity, sizes, false);

  const size_t plane = 16 * 8;
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const size_t idx = y * 16 + x;
      EXPECT_EQ(still.mask[idx], 1.0f);
      EXPECT_EQ(moved.mask[idx], x == 0 ? 0.0f : 1.0f);
      for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(still.color[c * plane + idx], history.At(x, y)[c]) << x << "," << y;
        const float shifted = x == 0 ? 0.0f : history.At(x - 1, y)[c];
        EXPECT_FLOAT_EQ(moved.color[c * plane + idx], shifted) << x << "," << y;
      }
    }
  }
}

TEST(CopyReference, ThreePlanesAndOneInTheFourth) {
  const CopyConstantsRef constants = MakeCopyConstants(2, 3);
  EXPECT_EQ(constants.in_strides_nchw[0], 18u);
  EXPECT_EQ(constants.in_strides_nchw[1], 6u);
  std::vector<float> buffer(18);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = float(i) + 0.1f;
  const RgbaTexture t32 = CopyToTexture(buffer, constants, false);
  const RgbaTexture t16 = CopyToTexture(buffer, constants, true);
  ASSERT_EQ(t32.texels.size(), 6u);
  const Texel expected{4.1f, 10.1f, 16.1f, 1.0f};  // (x, y) = (1, 1): offset 4
  EXPECT_EQ(t32.At(1, 1), expected);
  EXPECT_EQ(t16.At(1, 1)[0], 4.1015625f);  // nearest half to 4.1
  EXPECT_EQ(t16.At(1, 1)[3], 1.0f);
}

}  // namespace
}  // namespace qvx::taau::reference
