// ORXTAAUUpsample on the GPU (the stand-in, or Windows' own D3D12) through the reference host
// and the real plug-in: both outputs against the CPU reference, outputs filled with the
// sentinel first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "host/half.h"
#include "host/host.h"
#include "tests/gpu/unjitter_upsample_compare.h"
#include "cpu/upsample_shader.h"

namespace qvx::taau::gpu_tests {
namespace {

using details::kDTypeFloat16;
using details::kDTypeFloat32;
using host::Host;
using host::NchwInfo;
using host::RunResult;
using host::TensorValue;

constexpr char kOp[] = "ORXTAAUUpsample";

// Float32 upsampled colour on Windows' D3D12. The reference takes the weights' factors from
// DeviceExp2, the device's exp2 of the shader's own exponents, so the common 2 ulp hold for the
// weights; the colour keeps what D3D12 promises of the weights, kDeviceExpRelativeError (the
// division of the mean is within 2.5 ulp there, multiply-adds fused or not). A relative error
// eps in each weight moves the normalised mean by at most 2 eps times the spread of the colours
// it averages.
float ColourFloat32Slack(const std::vector<float>& color) {
#if defined(_WIN32)
  const auto [lo, hi] = std::minmax_element(color.begin(), color.end());
  return color.empty() ? 0.0f : 2 * kDeviceExpRelativeError * (*hi - *lo);
#else
  static_cast<void>(color);
  return 0.0f;
#endif
}

uint32_t Bits(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

struct Frame {
  uint32_t n, c, h, w;
  size_t count() const { return size_t{n} * c * h * w; }
  size_t dst_plane() const { return size_t{4} * h * w; }
};

std::string Name(const Frame& f, float jx, float jy, int32_t dtype) {
  return std::to_string(f.n) + "x" + std::to_string(f.c) + "x" + std::to_string(f.h) + "x" +
         std::to_string(f.w) + " jitter (" + std::to_string(jx) + ", " + std::to_string(jy) + ") " +
         (dtype == kDTypeFloat16 ? "float16" : "float32");
}

class UpsampleGpu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = std::make_unique<Host>(TAAU_PLUGIN_PATH); }
  static void TearDownTestSuite() { host_.reset(); }

  struct Outcome {
    std::vector<float> color;
    std::vector<float> gpu_color, gpu_weight;  // GPU outputs 0 and 1
    std::vector<float> ref_color, ref_weight;  // unwritten elements NaN
  };
  // Runs the operator on color (a pattern when empty).
  static Outcome Run(const Frame& f, float jx, float jy, int32_t dtype, std::vector<float> color = {}) {
    Outcome out;
    out.color = color.empty() ? PatternValues(f.count(), 3, 0.0f, 4.0f) : std::move(color);
    const TensorValue color_value{NchwInfo(dtype, f.n, f.c, f.h, f.w), out.color};
    const TensorValue jitter{NchwInfo(dtype, 1, 2, 1, 1), {jx, jy}};
    RunResult run = host_->Run(kOp, {color_value, jitter}, dtype);
    EXPECT_TRUE(run.ok()) << run.Describe(kOp);
    EXPECT_EQ(run.dispatched, 1u);
    if (run.outputs.size() == 2) {
      out.gpu_color = std::move(run.outputs[0]);
      out.gpu_weight = std::move(run.outputs[1]);
    }
    // The reference runs twice: once to collect the arguments of exp2, once with the device's
    // values for them.
    const reference::UpsampleSizes sizes = reference::MakeUpsampleSizes(f.h, f.w);
    const bool float16 = dtype == kDTypeFloat16;
    out.ref_color.assign(size_t{f.n} * f.c * f.dst_plane(), kUnwritten);
    out.ref_weight.assign(size_t{f.n} * f.dst_plane(), kUnwritten);
    std::vector<float> arguments;
    std::unordered_set<uint32_t> seen;
    reference::Upsample(out.color, jx, jy, sizes, out.ref_color, out.ref_weight, float16, [&](float x) {
      if (seen.insert(Bits(x)).second) arguments.push_back(x);
      return std::exp2(x);
    });
    const std::unordered_map<uint32_t, float> device_exp2 = DeviceExp2(host_->device(), arguments);
    reference::Upsample(out.color, jx, jy, sizes, out.ref_color, out.ref_weight, float16,
                        [&](float x) { return device_exp2.at(Bits(x)); });
    return out;
  }
  static void ExpectMatch(const Outcome& out, const Frame& f, int32_t dtype) {
    EXPECT_TRUE(
        MatchesReference(out.gpu_color, out.ref_color, dtype, 2 * f.w, 2 * f.h, ColourFloat32Slack(out.color)))
        << "upsampled colour";
    EXPECT_TRUE(MatchesReference(out.gpu_weight, out.ref_weight, dtype, 2 * f.w, 2 * f.h)) << "temporal weight";
  }

  static inline std::unique_ptr<Host> host_;
};

TEST_F(UpsampleGpu, MatchesTheReferenceForEachJitter) {
  // One thread per input pixel: a 3 x 5 input runs one group with idle threads; single rows
  // and columns and odd sizes cut the 8 x 8 groups at every edge.
  const Frame frames[] = {{1, 3, 3, 5}, {1, 3, 7, 6}, {1, 3, 1, 11}, {1, 3, 13, 1}, {1, 3, 9, 17}};
  // Zero, the halfway columns, the minimum weight, the right-edge clamp, a general jitter.
  const float jitters[][2] = {{0.0f, 0.0f}, {0.25f, 0.0f}, {0.25f, 0.25f}, {1.0f, 0.0f}, {-0.3f, 0.45f}};
  for (int32_t dtype : {kDTypeFloat32, kDTypeFloat16}) {
    for (const Frame& f : frames) {
      for (const auto& [jx, jy] : jitters) {
        SCOPED_TRACE(Name(f, jx, jy, dtype));
        ExpectMatch(Run(f, jx, jy, dtype), f, dtype);
      }
    }
  }
}

TEST_F(UpsampleGpu, TemporalWeightsOfTheHandWorkedJitters) {
  const Frame f{1, 3, 3, 5};
  const uint32_t dst_width = 2 * f.w;
  const auto weight_at = [&](const Outcome& out, uint32_t x, uint32_t y) { return out.gpu_weight[y * dst_width + x]; };

  const Outcome still = Run(f, 0.0f, 0.0f, kDTypeFloat32);
  for (float w : still.gpu_weight) ASSERT_NEAR(w, 0.75357f, 1e-5f);

  // Column 1 rounds 0.5 down to 0, column 3 rounds 1.5 up to 2: the same weight, other colours.
  const Outcome halfway = Run(f, 0.25f, 0.0f, kDTypeFloat32);
  EXPECT_EQ(weight_at(halfway, 1, 2), weight_at(halfway, 3, 2));
  EXPECT_NEAR(weight_at(halfway, 1, 2), 0.49296f, 1e-5f);

  const Outcome corner = Run(f, 0.25f, 0.25f, kDTypeFloat32);
  EXPECT_NEAR(weight_at(corner, 1, 1), 0.32247f, 1e-5f);
  EXPECT_EQ(*std::min_element(corner.gpu_weight.begin(), corner.gpu_weight.end()), weight_at(corner, 1, 1));
}

TEST_F(UpsampleGpu, UniformColourAndEdgeClamp) {
  const Frame f{1, 3, 4, 6};
  std::vector<float> uniform(f.count());
  for (size_t i = 0; i < uniform.size(); ++i) uniform[i] = 0.25f + 0.5f * float(i / (f.h * f.w));
  for (int32_t dtype : {kDTypeFloat32, kDTypeFloat16}) {
    SCOPED_TRACE(dtype == kDTypeFloat16 ? "float16" : "float32");
    const Outcome out = Run(f, -0.3f, 0.45f, dtype, uniform);
    ExpectMatch(out, f, dtype);
    // A float16 store may round either way: within one float16 ulp, at most |v| 2^-10.
    for (size_t i = 0; i < out.gpu_color.size(); ++i) {
      const float v = 0.25f + 0.5f * float(i / f.dst_plane());
      ASSERT_NEAR(out.gpu_color[i], v, dtype == kDTypeFloat16 ? std::ldexp(v, -10) : 1e-6f) << i;
    }
  }
  // Jitter (1, 0): the last two output columns read only the last input column.
  std::vector<float> ramp(f.count());
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i % f.w);
  const Outcome shifted = Run(f, 1.0f, 0.0f, kDTypeFloat32, ramp);
  ExpectMatch(shifted, f, kDTypeFloat32);
  for (uint32_t y = 0; y < 2 * f.h; ++y) {
    EXPECT_NEAR(shifted.gpu_color[y * 2 * f.w + 2 * f.w - 1], float(f.w - 1), 1e-5f) << y;
    EXPECT_NEAR(shifted.gpu_color[y * 2 * f.w + 2 * f.w - 2], float(f.w - 1), 1e-5f) << y;
  }
}

TEST_F(UpsampleGpu, WritesOnlyThePlanesOfImageZeroTheViewsHold) {
  // Four channels: the fourth plane stays unwritten, as does a second image; one or two
  // channels read the missing planes as 0 and write only what the output holds.
  const Frame frames[] = {{1, 4, 3, 5}, {2, 3, 2, 3}, {1, 1, 3, 5}, {1, 2, 4, 3}};
  for (int32_t dtype : {kDTypeFloat32, kDTypeFloat16}) {
    for (const Frame& f : frames) {
      SCOPED_TRACE(Name(f, 0.2f, -0.35f, dtype));
      ExpectMatch(Run(f, 0.2f, -0.35f, dtype), f, dtype);
    }
  }
}

TEST_F(UpsampleGpu, FarAndNonFiniteJittersMatchTheReference) {
  // The reference's own tests hold it to the hand values of these jitters.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const Frame f{1, 3, 4, 4};
  const float jitters[][2] = {{-20.3f, 0.0f}, {0.0f, -40.4f}, {20.0f, -20.0f}, {-1e6f, 1e6f}, {1e30f, -1e30f},
                              {3e9f, -3e9f},  {40000.0f, 0.0f}, {kInf, -kInf},  {kNaN, 0.0f},  {kNaN, kNaN}};
  for (int32_t dtype : {kDTypeFloat32, kDTypeFloat16}) {
    for (const auto& [jx, jy] : jitters) {
      SCOPED_TRACE(Name(f, jx, jy, dtype));
      const Outcome out = Run(f, jx, jy, dtype);
      ExpectMatch(out, f, dtype);
      for (float v : out.gpu_color) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

// One thread per input pixel: 524280 columns are 65535 groups, the most one Dispatch takes
// (the stand-in fails the submission of more); 524288 are refused at create.
TEST_F(UpsampleGpu, WidestRowADispatchTakesRunsAndAWiderOneIsRefused) {
  const Frame widest{1, 3, 1, 524280};
  ExpectMatch(Run(widest, 0.3125f, -0.1875f, kDTypeFloat32), widest, kDTypeFloat32);
  ExpectGridRefusedAtCreate(*host_, kOp, NchwInfo(kDTypeFloat16, 1, 3, 1, 524288),
                            "ORXTAAUUpsample: color width of 524288 needs 65536 thread groups; a dispatch takes at "
                            "most 65535 per dimension (color width at most 524280)");
}

TEST_F(UpsampleGpu, FullFrame) {
  const Frame f{1, 3, 540, 960};
  ExpectMatch(Run(f, 0.35f, -0.15f, kDTypeFloat32), f, kDTypeFloat32);
}

}  // namespace
}  // namespace qvx::taau::gpu_tests
