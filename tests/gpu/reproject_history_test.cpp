// ORXTAAUReprojectHistory on the GPU (the stand-in, or Windows' own D3D12) through the reference
// host and the real plug-in: both outputs against the CPU reference, outputs filled with the
// sentinel first; and the buffer-to-texture copy kernel on its own.
//
// Tolerance. The mask and every off-screen colour must match exactly. An on-screen colour is a
// weighted sum of five bilinear fetches, and D3D12 guarantees only 8 fractional bits of
// sub-texel precision for them, so each fetch may use weights up to d = 2^-8 (plus the float
// rounding of its coordinate) away from the exact ones. A fetch's two lerps then move by at most
// 2 d times the spread (max - min) of its four texels, and the colour by final_multiplier times
// the sum over taps of |weight| times that; a float slack of 1e-5 (1 + |value|) covers the
// arithmetic's own rounding (fused multiply-adds, reciprocals), and float16 outputs add one
// half-precision ulp for the rounding of the stored value. The reference computes this bound
// for every element (reference::ReprojectHistory); the test fixtures keep every position and
// every squared velocity length exact or at least 1/16 pixel from a decision boundary, so that
// the on-screen test and the dilation choice are the same on both sides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/compute_kernel.h"
#include "gpu/shader_compiler.h"
#include "gpu/shader_source.h"
#include "host/half.h"
#include "host/host.h"
#include "tests/gpu/run_once.h"
#include "tests/gpu/platform_checks.h"
#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"

namespace qvx::taau::gpu_tests {
namespace {

using details::kDTypeFloat16;
using details::kDTypeFloat32;
using host::Host;
using host::NchwInfo;
using host::TensorValue;
using reference::Float2;

constexpr char kOp[] = "ORXTAAUReprojectHistory";
constexpr int32_t kDTypes[] = {kDTypeFloat32, kDTypeFloat16};

const char* TypeName(int32_t dtype) { return dtype == kDTypeFloat16 ? "float16" : "float32"; }

// Deterministic values k / 1024, k in [0, 1024): exact in float16.
std::vector<float> HistoryValues(size_t count, uint32_t seed) {
  std::vector<float> values(count);
  uint32_t state = seed * 2654435761u + 7u;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 22) / 1024.0f;
  }
  return values;
}

// Deterministic velocities (2k + 1) / 32 in [-max, max]: exact in float16, squared lengths
// exact in float32 (so equal lengths tie on both sides), and twice a velocity is never a whole
// pixel, so no reprojected position lies on an edge of the image.
std::vector<float> VelocityValues(size_t count, uint32_t seed, int max_pixels) {
  std::vector<float> values(count);
  uint32_t state = seed * 40503u + 11u;
  const uint32_t steps = static_cast<uint32_t>(max_pixels) * 32;  // odd numerators in [-32 max, 32 max)
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    const int32_t k = static_cast<int32_t>((state >> 8) % steps) - static_cast<int32_t>(steps / 2);
    v = static_cast<float>(2 * k + 1) / 32.0f;
  }
  return values;
}

// One run: history N x 3 x H x W, velocity Nv x 2 x H/2 x W/2.
struct Frame {
  uint32_t height, width;
  std::vector<float> history;   // at least image 0
  std::vector<float> velocity;  // at least image 0
  uint32_t batch = 1;
  uint32_t velocity_batch = 1;

  uint32_t plane() const { return height * width; }
  uint32_t src_plane() const { return (height / 2) * (width / 2); }
};

Frame MakeFrame(uint32_t height, uint32_t width, uint32_t seed = 1) {
  Frame f{height, width, HistoryValues(3 * size_t{height} * width, seed),
          std::vector<float>(2 * size_t{height / 2} * (width / 2), 0.0f)};
  return f;
}

void SetVelocity(Frame& f, uint32_t sx, uint32_t sy, Float2 v) {
  const uint32_t w = f.width / 2;
  f.velocity[sy * w + sx] = v.x;
  f.velocity[f.src_plane() + sy * w + sx] = v.y;
}

void SetUniformVelocity(Frame& f, Float2 v) {
  for (uint32_t i = 0; i < f.src_plane(); ++i) {
    f.velocity[i] = v.x;
    f.velocity[f.src_plane() + i] = v.y;
  }
}

struct Outcome {
  RunResult run;
  reference::ReprojectOutputs expected;
  std::vector<float> history;  // image 0 as the GPU stores it
};

class ReprojectHistoryGpu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = std::make_unique<Host>(TAAU_PLUGIN_PATH); }
  static void TearDownTestSuite() { host_.reset(); }
  // Nothing the operator records may trip the platform's validation.
  void SetUp() override { ResetPlatformChecks(); }
  void TearDown() override { EXPECT_EQ(PlatformValidationErrors(), ""); }

  static Outcome Run(const Frame& f, int32_t dtype) {
    const bool half = dtype == kDTypeFloat16;
    const TensorValue history{NchwInfo(dtype, f.batch, 3, f.height, f.width), f.history};
    const TensorValue velocity{NchwInfo(dtype, f.velocity_batch, 2, f.height / 2, f.width / 2), f.velocity};
    Outcome out{RunOnce(*host_, kOp, {history, velocity}, dtype), {}, {}};
    out.history.assign(f.history.begin(), f.history.begin() + 3 * size_t{f.plane()});
    if (half) {
      for (float& v : out.history) v = host::RoundToHalf(v);
    }
    const reference::RgbaTexture texture =
        reference::CopyToTexture(out.history, reference::MakeCopyConstants(f.height, f.width), half);
    const reference::ReprojectSizes sizes{f.width / 2, f.height / 2, f.width, f.height};
    out.expected = reference::ReprojectHistory(
        texture, std::span<const float>(f.velocity).first(2 * size_t{f.src_plane()}), sizes, half);
    return out;
  }

  static inline std::unique_ptr<Host> host_;
};

// Colour and mask of image 0 against the reference; every element past image 0 unwritten.
::testing::AssertionResult MatchesReference(const Outcome& out, const Frame& f, int32_t dtype) {
  if (!out.run.ok()) return ::testing::AssertionFailure() << out.run.Describe(kOp);
  if (out.run.dispatched != 2) {
    return ::testing::AssertionFailure() << out.run.dispatched << " on_dispatched calls, expected 2";
  }
  if (out.run.outputs.size() != 2) return ::testing::AssertionFailure() << "no outputs read back";
  const std::vector<float>& color = out.run.outputs[0];
  const std::vector<float>& mask = out.run.outputs[1];
  const size_t plane = f.plane();
  if (color.size() != 3 * plane * f.batch || mask.size() != plane * f.batch) {
    return ::testing::AssertionFailure() << "output sizes " << color.size() << ", " << mask.size();
  }
  std::ostringstream failures;
  failures << std::setprecision(9);
  size_t mismatches = 0;
  auto fail = [&](const char* what, size_t i, float gpu, float expected, float tolerance) {
    if (++mismatches > 8) return;
    failures << "\n  " << what << " plane " << i / plane << " (x " << (i % plane) % f.width << ", y "
             << (i % plane) / f.width << "): GPU " << gpu
             << (host::IsSentinel(gpu, dtype) ? " (unwritten)" : "") << ", reference " << expected
             << " +- " << tolerance;
  };
  for (size_t i = 0; i < 3 * plane; ++i) {
    const float diff = std::fabs(color[i] - out.expected.color[i]);
    if (!(diff <= out.expected.tolerance[i])) {
      fail("colour", i, color[i], out.expected.color[i], out.expected.tolerance[i]);
    }
  }
  for (size_t i = 0; i < plane; ++i) {
    if (!(mask[i] == out.expected.mask[i])) fail("mask", i, mask[i], out.expected.mask[i], 0.0f);
  }
  for (size_t i = 3 * plane; i < color.size(); ++i) {
    if (!host::IsSentinel(color[i], dtype)) fail("colour of image 1+", i, color[i], NAN, 0.0f);
  }
  for (size_t i = plane; i < mask.size(); ++i) {
    if (!host::IsSentinel(mask[i], dtype)) fail("mask of image 1+", i, mask[i], NAN, 0.0f);
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " elements differ" << failures.str();
}

float ColorAt(const Outcome& out, const Frame& f, uint32_t c, uint32_t x, uint32_t y) {
  return out.run.outputs[0][size_t{c} * f.plane() + size_t{y} * f.width + x];
}
float MaskAt(const Outcome& out, const Frame& f, uint32_t x, uint32_t y) {
  return out.run.outputs[1][size_t{y} * f.width + x];
}
float HistoryAt(const Outcome& out, const Frame& f, uint32_t c, uint32_t x, uint32_t y) {
  return out.history[size_t{c} * f.plane() + size_t{y} * f.width + x];
}

TEST_F(ReprojectHistoryGpu, ZeroVelocityCopiesTheHistory) {
  for (int32_t dtype : kDTypes) {
    // 8 x 16: texel centres are exact, so the output is the history bit for bit.
    // 6 x 10: a 2 x 1 grid with idle threads, and sizes without exact reciprocals.
    for (const auto& [h, w] : {std::pair{8u, 16u}, std::pair{6u, 10u}}) {
      SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w) + " " + TypeName(dtype));
      const Frame f = MakeFrame(h, w);
      const Outcome out = Run(f, dtype);
      ASSERT_TRUE(MatchesReference(out, f, dtype));
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          EXPECT_EQ(MaskAt(out, f, x, y), 1.0f);
          if (w != 16) continue;
          for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(ColorAt(out, f, c, x, y), HistoryAt(out, f, c, x, y));
        }
      }
    }
  }
}

TEST_F(ReprojectHistoryGpu, UniformHalfPixelVelocityShiftsOneColumn) {
  // Power-of-two sizes make every step exact: history_xy = (x - 1, y).
  for (int32_t dtype : kDTypes) {
    SCOPED_TRACE(TypeName(dtype));
    Frame f = MakeFrame(512, 1024, 3);
    SetUniformVelocity(f, {0.5f, 0.0f});
    const Outcome out = Run(f, dtype);
    ASSERT_TRUE(MatchesReference(out, f, dtype));
    size_t wrong = 0;
    for (uint32_t y = 0; y < f.height; ++y) {
      for (uint32_t x = 0; x < f.width; ++x) {
        wrong += MaskAt(out, f, x, y) != (x == 0 ? 0.0f : 1.0f);
        for (uint32_t c = 0; c < 3; ++c) {
          wrong += ColorAt(out, f, c, x, y) != (x == 0 ? 0.0f : HistoryAt(out, f, c, x - 1, y));
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_F(ReprojectHistoryGpu, LowResolutionPixelGoesThroughTheReciprocal) {
  // Velocity width 427: output columns 2, 4, 6 map to low-resolution columns 0, 1, 2, not 1, 2,
  // 3. A velocity growing by half a pixel per column makes each choice show: the dilated
  // velocity of column c is that of c + 1, and moves the pixel by a whole texel more.
  for (int32_t dtype : kDTypes) {
    SCOPED_TRACE(TypeName(dtype));
    Frame f = MakeFrame(8, 854, 5);
    for (uint32_t sy = 0; sy < 4; ++sy) {
      for (uint32_t sx = 0; sx < 427; ++sx) SetVelocity(f, sx, sy, {0.5f * static_cast<float>(sx), 0.0f});
    }
    const Outcome out = Run(f, dtype);
    EXPECT_TRUE(MatchesReference(out, f, dtype));
    // Column 2 reads src 0, dilated to src 1 (0.5): history x = 2 - 1 = 1, a texel centre up
    // to the rounding of 1 / 427. Column 4 reads src 1, dilated to src 2 (1.0): 4 - 2 = 2.
    for (const auto& [x, from] : {std::pair{2u, 1u}, std::pair{4u, 2u}, std::pair{6u, 3u}}) {
      for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_NEAR(ColorAt(out, f, c, x, 3), HistoryAt(out, f, c, from, 3), 1e-3) << "column " << x;
      }
    }
  }
}

TEST_F(ReprojectHistoryGpu, DilationTiesAndImageCorners) {
  struct Case {
    const char* name;
    std::vector<std::pair<reference::Int2, Float2>> velocities;  // on a 4 x 4 low-resolution grid
  };
  const Case cases[] = {
      // The centre (1, 0) beats the equally long (-1, 0) to its right.
      {"centre wins a tie", {{{1, 1}, {1.0f, 0.0f}}, {{2, 1}, {-1.0f, 0.0f}}}},
      // Around (1, 1): (0, 2) at offset (-1, -1) beats (2, 0) at offset (1, 1).
      {"earlier offset wins a tie", {{{0, 0}, {0.0f, 2.0f}}, {{2, 2}, {2.0f, 0.0f}}}},
      // Long velocities where a missing range test would alias a corner's neighbours into the
      // next or previous row: (3, 0) behind (0, 0)'s left, (0, 3) behind (3, 3)'s right.
      {"corners see only their in-range neighbours",
       {{{1, 1}, {0.5f, 0.5f}}, {{3, 0}, {-3.0f, 1.0f}}, {{0, 3}, {2.5f, -2.5f}}, {{2, 2}, {-0.5f, 0.5f}}}},
  };
  for (int32_t dtype : kDTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + TypeName(dtype));
      Frame f = MakeFrame(8, 8, 9);
      for (const auto& [pixel, v] : c.velocities) SetVelocity(f, pixel.x, pixel.y, v);
      const Outcome out = Run(f, dtype);
      EXPECT_TRUE(MatchesReference(out, f, dtype));
    }
  }
  // The reference's own choices, hand-checked in the unit tests: output pixel (2, 2) reads
  // low-resolution (1, 1).
  Frame f = MakeFrame(8, 8, 9);
  SetVelocity(f, 1, 1, {1.0f, 0.0f});
  SetVelocity(f, 2, 1, {-1.0f, 0.0f});
  const Outcome out = Run(f, kDTypeFloat32);
  EXPECT_EQ(ColorAt(out, f, 1, 2, 2), HistoryAt(out, f, 1, 0, 2));  // moved by (+2, 0): from x = 0
}

TEST_F(ReprojectHistoryGpu, OnScreenTestAtTheExactEdges) {
  struct Case {
    Float2 velocity;
    // Expected on-screen rows and columns: [lo, hi).
    uint32_t x_lo, x_hi, y_lo, y_hi;
  };
  const Case cases[] = {
      {{1.5f, 0.0f}, 3, 16, 0, 8},                // column 3 lands on exactly 0: on screen
      {{1.5f + 0x1p-20f, 0.0f}, 4, 16, 0, 8},     // column 3 lands just below 0: off
      {{-0.5f, 0.0f}, 0, 15, 0, 8},               // column 15 lands on exactly 16: off
      {{0.0f, 1.5f}, 0, 16, 3, 8},                // row 3 lands on exactly 0
      {{0.0f, -0.5f}, 0, 16, 0, 7},               // row 7 lands on exactly 8
  };
  for (int32_t dtype : kDTypes) {
    for (const Case& c : cases) {
      if (dtype == kDTypeFloat16 && c.velocity.x != host::RoundToHalf(c.velocity.x)) continue;
      SCOPED_TRACE("velocity (" + std::to_string(c.velocity.x) + ", " + std::to_string(c.velocity.y) + ") " +
                   TypeName(dtype));
      Frame f = MakeFrame(8, 16, 13);
      SetUniformVelocity(f, c.velocity);
      const Outcome out = Run(f, dtype);
      ASSERT_TRUE(MatchesReference(out, f, dtype));
      for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
          const bool onscreen = x >= c.x_lo && x < c.x_hi && y >= c.y_lo && y < c.y_hi;
          EXPECT_EQ(MaskAt(out, f, x, y), onscreen ? 1.0f : 0.0f) << x << ", " << y;
          if (!onscreen) {
            EXPECT_EQ(ColorAt(out, f, 2, x, y), 0.0f) << x << ", " << y;
          }
        }
      }
    }
  }
}

TEST_F(ReprojectHistoryGpu, EdgeTapsWrapToTheOppositeEdge) {
  // Channel 0 is 1 only in column 0, channel 1 only in column 15, channel 2 only in row 0: a
  // clamping sampler would read 0 from them at the opposite edge, the wrapping one does not.
  Frame f = MakeFrame(8, 16);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      f.history[y * 16 + x] = x == 0 ? 1.0f : 0.0f;
      f.history[128 + y * 16 + x] = x == 15 ? 1.0f : 0.0f;
      f.history[256 + y * 16 + x] = y == 0 ? 1.0f : 0.0f;
    }
  }
  for (int32_t dtype : kDTypes) {
    SCOPED_TRACE(TypeName(dtype));
    // history_xy = (x + 0.75, y + 0.75): the last column and row fall in the last half texel,
    // where the unclamped centre tap reaches past the edge.
    Frame right = f;
    SetUniformVelocity(right, {-0.375f, -0.375f});
    const Outcome r = Run(right, dtype);
    ASSERT_TRUE(MatchesReference(r, right, dtype));
    EXPECT_GT(ColorAt(r, right, 0, 15, 3), 0.5f);  // mostly column 0, through the wrap
    EXPECT_GT(ColorAt(r, right, 2, 3, 7), 0.5f);   // mostly row 0
    // history_xy = (x - 0.75, y - 0.75): the left tap of column 1 is clamped to coordinate 0,
    // where half of its footprint is column 15.
    Frame left = f;
    SetUniformVelocity(left, {0.375f, 0.375f});
    const Outcome l = Run(left, dtype);
    ASSERT_TRUE(MatchesReference(l, left, dtype));
    EXPECT_LT(ColorAt(l, left, 1, 1, 4), -0.01f);  // a negative outer weight times half of column 15
  }
}

TEST_F(ReprojectHistoryGpu, FractionalPositionsOnSmoothHistory) {
  // On ramps the footprints' spreads, and so the tolerances, are small away from the wrapped
  // edges, while a wrong weight, position or renormalisation moves the value by a fraction of
  // the ramp's height.
  for (int32_t dtype : kDTypes) {
    SCOPED_TRACE(TypeName(dtype));
    Frame f = MakeFrame(32, 64);
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < 64; ++x) {
        f.history[y * 64 + x] = static_cast<float>(x) / 64.0f;
        f.history[2048 + y * 64 + x] = static_cast<float>(y) / 32.0f;
        f.history[4096 + y * 64 + x] = static_cast<float>(x + y) / 128.0f;
      }
    }
    f.velocity = VelocityValues(2 * size_t{f.src_plane()}, 23, 3);
    const Outcome out = Run(f, dtype);
    EXPECT_TRUE(MatchesReference(out, f, dtype));
  }
}

TEST_F(ReprojectHistoryGpu, OnlyImageZeroIsReadAndWritten) {
  for (int32_t dtype : kDTypes) {
    SCOPED_TRACE(TypeName(dtype));
    Frame f = MakeFrame(8, 16, 17);
    f.batch = 2;
    f.velocity_batch = 3;
    f.history = HistoryValues(2 * 3 * size_t{f.plane()}, 17);
    f.velocity = VelocityValues(3 * 2 * size_t{f.src_plane()}, 17, 2);
    const Outcome out = Run(f, dtype);
    EXPECT_TRUE(MatchesReference(out, f, dtype));
  }
}

TEST_F(ReprojectHistoryGpu, RandomVelocitiesOnOddVelocitySizes) {
  // A single row or column, odd sizes whose grids cut the 8 x 8 groups, and width 427, whose
  // reciprocal maps some even output columns one velocity column short.
  for (int32_t dtype : kDTypes) {
    for (const auto& [h, w] : {std::pair{2u, 18u}, std::pair{14u, 2u}, std::pair{2u, 2u}, std::pair{22u, 34u},
                               std::pair{6u, 854u}}) {
      SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w) + " " + TypeName(dtype));
      Frame f = MakeFrame(h, w, 29);
      f.velocity = VelocityValues(2 * size_t{f.src_plane()}, 29, 3);
      const Outcome out = Run(f, dtype);
      EXPECT_TRUE(MatchesReference(out, f, dtype));
    }
  }
}

TEST_F(ReprojectHistoryGpu, RandomVelocitiesOnAFullHdFrame) {
  for (int32_t dtype : kDTypes) {
    SCOPED_TRACE(TypeName(dtype));
    Frame f = MakeFrame(1080, 1920, 21);
    f.velocity = VelocityValues(2 * size_t{f.src_plane()}, 21, 8);
    const Outcome out = Run(f, dtype);
    EXPECT_TRUE(MatchesReference(out, f, dtype));
    size_t onscreen = 0;
    for (float m : out.expected.mask) onscreen += m == 1.0f;
    EXPECT_GT(onscreen, f.plane() / 2);  // the frame exercises both outcomes
    EXPECT_LT(onscreen, f.plane());
  }
}

// The copy kernel alone, declared as the operator declares it, followed by a test kernel that
// reads every texel back into four planes of a float32 buffer.
constexpr char kReadTextureSource[] = R"(
cbuffer g_constants : register(b0) { uint width; uint height; uint2 pad; };
Texture2D<float4> g_texture : register(t1);
RWBuffer<float> g_texels : register(u2);
[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint2 id : SV_DispatchThreadID) {
  if (id.x >= width || id.y >= height) return;
  const float4 t = g_texture.Load(int3(id, 0));
  const uint plane = width * height;
  const uint i = id.x + id.y * width;
  g_texels[i] = t.x;
  g_texels[i + plane] = t.y;
  g_texels[i + 2 * plane] = t.z;
  g_texels[i + 3 * plane] = t.w;
}
)";
constexpr details::ShaderSource kReadTexture{"TestReadTexture", kReadTextureSource};

TEST_F(ReprojectHistoryGpu, CopyKernelFillsTheTextureWithThreePlanesAndOne) {
  host::Device& device = host_->device();
  for (int32_t dtype : kDTypes) {
    SCOPED_TRACE(TypeName(dtype));
    const bool half = dtype == kDTypeFloat16;
    // 6 x 10: a 2 x 1 grid, 128 threads of which 60 write; a second image must not be read.
    constexpr uint32_t kH = 6, kW = 10;
    std::vector<float> values = HistoryValues(2 * 3 * kH * kW, 31);
    host::Tensor history = host_->MakeTensor({NchwInfo(dtype, 2, 3, kH, kW), values});
    host::Tensor texels(device, NchwInfo(kDTypeFloat32, 1, 4, kH, kW));
    texels.FillSentinel();

    D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = kW;
    desc.Height = kH;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 0;
    desc.Format = half ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_R32G32B32A32_FLOAT;
    desc.SampleDesc.Count = 1;
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    details::ComPtr<ID3D12Resource> texture;
    ASSERT_EQ(device.device()->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                       D3D12_RESOURCE_STATE_COMMON, nullptr,
                                                       IID_PPV_ARGS(texture.ReleaseAndGetAddressOf())),
              S_OK);

    details::ShaderMacros macros;
    details::DefineTypeMacro(macros, "DATA_TYPE", dtype, 1);
    details::DefineTypeMacro(macros, "DATA_TYPE_VECTOR", dtype, 4);
    details::DefineUintMacro(macros, "GROUP_SIZE", details::kGroupSize);
    const reference::CopyConstantsRef copy_constants = reference::MakeCopyConstants(kH, kW);
    const uint32_t read_constants[4] = {kW, kH, 0, 0};

    const std::optional<host::SlotRange> slots = device.descriptor_slots().Allocate(5);
    ASSERT_TRUE(slots.has_value());
    std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> cpu;
    for (uint32_t k = 0; k < 5; ++k) cpu.push_back(device.descriptor_slots().Cpu(slots->first + k));
    const D3D12_GPU_DESCRIPTOR_HANDLE copy_gpu[2] = {device.descriptor_slots().Gpu(slots->first),
                                                     device.descriptor_slots().Gpu(slots->first + 1)};
    D3D12_GPU_DESCRIPTOR_HANDLE read_gpu[3];
    for (uint32_t k = 0; k < 3; ++k) read_gpu[k] = device.descriptor_slots().Gpu(slots->first + 2 + k);

    details::ComputeKernel copy(device.device(), details::CompileShader(details::kCopyToTextureShader, macros));
    copy.AddRootConstants(8);
    copy.AddBufferUav(history.resource(), 2 * 3 * kH * kW, half ? DXGI_FORMAT_R16_FLOAT : DXGI_FORMAT_R32_FLOAT);
    copy.AddTextureUav(texture.Get());
    copy.Finalize("CustomCopyToTexture", cpu.data());

    details::ComputeKernel read(device.device(), details::CompileShader(kReadTexture, macros));
    read.AddRootConstants(4);
    read.AddTextureSrv(texture.Get());
    read.AddBufferUav(texels.resource(), 4 * kH * kW, DXGI_FORMAT_R32_FLOAT);
    read.Finalize("TestReadTexture", cpu.data() + 2);

    copy.RecordDispatch(device.command_list(), &copy_constants, copy_gpu, 2, 1, 1);
    device.UavBarrier();
    read.RecordDispatch(device.command_list(), read_constants, read_gpu, 2, 1, 1);
    device.Submit();
    device.descriptor_slots().Free(*slots);

    std::vector<float> image0(values.begin(), values.begin() + 3 * kH * kW);
    const reference::RgbaTexture expected = reference::CopyToTexture(image0, copy_constants, half);
    const std::vector<float> got = texels.Read();
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        for (uint32_t c = 0; c < 4; ++c) {
          EXPECT_EQ(got[c * kH * kW + y * kW + x], expected.At(x, y)[c]) << "texel " << x << ", " << y << " component " << c;
        }
        EXPECT_EQ(expected.At(x, y)[3], 1.0f);
      }
    }
  }
}

TEST_F(ReprojectHistoryGpu, InfiniteHistoryGivesWhatTheSamplerGives) {
  // An infinite texel makes each fetch that reaches it infinite or NaN by the sampler's lerps,
  // whatever its weight's sign; a negatively weighted outer tap would turn +inf into -inf in a
  // weighted sum of the texels.
  for (int32_t dtype : kDTypes) {
    for (float inf : {INFINITY, -INFINITY}) {
      SCOPED_TRACE(std::string(TypeName(dtype)) + (inf > 0 ? " +inf" : " -inf"));
      Frame f = MakeFrame(12, 16, 5);
      f.velocity = VelocityValues(2 * size_t{f.src_plane()}, 7, 2);
      f.history[0 * f.plane() + 5 * 16 + 7] = inf;
      f.history[1 * f.plane() + 2 * 16 + 3] = inf;
      f.history[2 * f.plane() + 5 * 16 + 8] = -inf;
      const Outcome out = Run(f, dtype);
      ASSERT_TRUE(out.run.ok()) << out.run.Describe(kOp);
      size_t nans = 0;
      for (size_t i = 0; i < 3 * f.plane(); ++i) {
        const float gpu = out.run.outputs[0][i];
        const float twin = out.expected.color[i];
        const std::string where = "plane " + std::to_string(i / f.plane()) + " pixel " + std::to_string(i % f.plane());
        if (std::isnan(gpu) || std::isnan(twin)) {
          EXPECT_TRUE(std::isnan(gpu) && std::isnan(twin)) << where << ": GPU " << gpu << ", reference " << twin;
          nans += std::isnan(gpu);
        } else if (std::isinf(gpu) || std::isinf(twin)) {
          EXPECT_EQ(gpu, twin) << where;
        } else {
          EXPECT_LE(std::fabs(gpu - twin), out.expected.tolerance[i]) << where;
        }
      }
      EXPECT_GT(nans, 0u);
    }
  }
}

}  // namespace
}  // namespace qvx::taau::gpu_tests
