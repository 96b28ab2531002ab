#include "tools/demo/scene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qvx::taau::host {
namespace {

TEST(Scene, HaltonJitterIsCentredAndFollowsBases2And3) {
  const Jitter first = HaltonJitter(1);
  EXPECT_FLOAT_EQ(first.x, 0.0f);           // 1/2 - 1/2
  EXPECT_FLOAT_EQ(first.y, 1.0f / 3 - 0.5f);
  const Jitter fourth = HaltonJitter(4);
  EXPECT_FLOAT_EQ(fourth.x, 0.125f - 0.5f);  // 4 = 001 in base 2, reversed 0.001
  EXPECT_FLOAT_EQ(fourth.y, 4.0f / 9 - 0.5f);  // 4 = 11 in base 3, reversed 0.11
  for (uint32_t f = 0; f < 2 * kJitterPhases; ++f) {
    const Jitter j = FrameJitter(f);
    EXPECT_GE(j.x, -0.5f);
    EXPECT_LT(j.x, 0.5f);
    EXPECT_GE(j.y, -0.5f);
    EXPECT_LT(j.y, 0.5f);
    EXPECT_EQ(j.x, FrameJitter(f + kJitterPhases).x);
  }
}

// A surface point seen at p in frame f was at p - velocity in frame f - 1: following every
// pixel's motion vector back must find the same colour, except where something uncovers it.
TEST(Scene, MotionVectorsPointBackToWhereTheSurfaceWas) {
  const DemoScene scene(128, 72);
  for (uint32_t f : {1u, 5u}) {
    const RenderedFrame frame = scene.Render(f, FrameJitter(f));
    const size_t plane = size_t{128} * 72;
    size_t moving = 0;
    size_t found = 0;
    for (uint32_t y = 0; y < 72; ++y) {
      for (uint32_t x = 0; x < 128; ++x) {
        const size_t i = size_t{y} * 128 + x;
        const double vx = frame.velocity[i];
        const double vy = frame.velocity[plane + i];
        if (vx == 0 && vy == 0) continue;
        ++moving;
        const double u = (x + 0.5 - frame.jitter.x - vx) / 72;
        const double v = (y + 0.5 - frame.jitter.y - vy) / 72;
        const SceneSample before = scene.At(u, v, f - 1);
        found += before.color[0] == frame.color[i] && before.color[1] == frame.color[plane + i] &&
                 before.color[2] == frame.color[2 * plane + i];
      }
    }
    EXPECT_GT(moving, plane / 2) << "frame " << f;
    EXPECT_GT(found, moving * 97 / 100) << "frame " << f;
  }
}

TEST(Scene, JitterMovesTheSampleAgainstTheImage) {
  // Pixel (x, y) rendered with jitter j shows what pixel (x - j) shows without it.
  const DemoScene scene(64, 36);
  const RenderedFrame shifted = scene.Render(0, {0.5f, 0.0f});
  const size_t plane = size_t{64} * 36;
  for (uint32_t y = 0; y < 36; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const SceneSample s = scene.At((x + 0.5 - 0.5) / 36, (y + 0.5) / 36, 0);
      ASSERT_EQ(shifted.color[plane + size_t{y} * 64 + x], s.color[1]) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace qvx::taau::host
