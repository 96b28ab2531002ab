// ORXTAAUUnjitterColor on the GPU (the stand-in, or Windows' own D3D12) through the reference
// host and the real plug-in: every output element against the CPU reference, outputs filled
// with the sentinel first.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "tests/gpu/unjitter_upsample_compare.h"
#include "cpu/unjitter_color.h"

namespace qvx::taau::gpu_tests {
namespace {

using details::kDTypeFloat16;
using details::kDTypeFloat32;
using host::Host;
using host::NchwInfo;
using host::RunResult;
using host::TensorValue;

constexpr char kOp[] = "ORXTAAUUnjitterColor";

struct Frame {
  uint32_t n, c, h, w;
  size_t count() const { return size_t{n} * c * h * w; }
};

std::string Name(const Frame& f, float jx, float jy, int32_t dtype) {
  return std::to_string(f.n) + "x" + std::to_string(f.c) + "x" + std::to_string(f.h) + "x" +
         std::to_string(f.w) + " jitter (" + std::to_string(jx) + ", " + std::to_string(jy) + ") " +
         (dtype == kDTypeFloat16 ? "float16" : "float32");
}

class UnjitterColorGpu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = std::make_unique<Host>(TAAU_PLUGIN_PATH); }
  static void TearDownTestSuite() { host_.reset(); }

  // Runs the operator on a pattern colour; returns the colour, the GPU output and the
  // reference output (unwritten elements NaN).
  struct Outcome {
    std::vector<float> color, gpu, reference;
  };
  static Outcome Run(const Frame& f, float jx, float jy, int32_t dtype, uint32_t seed = 1) {
    Outcome out;
    out.color = PatternValues(f.count(), seed, -0.5f, 2.0f);
    const TensorValue color{NchwInfo(dtype, f.n, f.c, f.h, f.w), out.color};
    const TensorValue jitter{NchwInfo(dtype, 1, 2, 1, 1), {jx, jy}};
    RunResult run = host_->Run(kOp, {color, jitter}, dtype);
    EXPECT_TRUE(run.ok()) << run.Describe(kOp);
    EXPECT_EQ(run.dispatched, 1u);
    if (run.outputs.size() == 1) out.gpu = std::move(run.outputs[0]);
    out.reference.assign(f.count(), kUnwritten);
    reference::UnjitterColor(out.color, jx, jy, {f.h, f.w}, out.reference, dtype == kDTypeFloat16);
    return out;
  }

  static inline std::unique_ptr<Host> host_;
};

TEST_F(UnjitterColorGpu, MatchesTheReferenceForEachJitterOnEveryBorder) {
  // One thread per column of four pixels. 6 x 7 and 5 x 9: every border pixel of both axes,
  // the last columns cut by the lower edge after two and one rows; single rows and columns;
  // 35 x 17: a grid of 2 x 3 groups with idle threads, the last columns cut after three rows.
  const Frame frames[] = {{1, 3, 6, 7}, {1, 3, 5, 9}, {1, 3, 1, 9}, {1, 3, 7, 1}, {1, 3, 1, 1}, {1, 3, 35, 17}};
  const float jitters[][2] = {{0.0f, 0.0f},  {0.25f, 0.0f}, {-0.25f, 0.0f},
                              {0.5f, 0.5f},  {-0.3f, 0.7f}, {0.6f, -0.4f}};
  for (int32_t dtype : {kDTypeFloat32, kDTypeFloat16}) {
    for (const Frame& f : frames) {
      for (const auto& [jx, jy] : jitters) {
        SCOPED_TRACE(Name(f, jx, jy, dtype));
        const Outcome out = Run(f, jx, jy, dtype);
        EXPECT_TRUE(MatchesReference(out.gpu, out.reference, dtype, f.w, f.h));
        if (jx == 0.0f && jy == 0.0f) {
          EXPECT_EQ(out.gpu, out.color) << "zero jitter must copy exactly";
        }
      }
    }
  }
}

TEST_F(UnjitterColorGpu, WritesOnlyThePlanesOfImageZeroTheViewsHold) {
  // A second image and a fourth channel stay unwritten; one or two channels read the missing
  // planes as 0 and write only what the output holds.
  const Frame frames[] = {{2, 3, 4, 5}, {1, 4, 4, 5}, {1, 1, 4, 5}, {1, 2, 3, 9}};
  for (int32_t dtype : {kDTypeFloat32, kDTypeFloat16}) {
    for (const Frame& f : frames) {
      SCOPED_TRACE(Name(f, 0.4f, -0.6f, dtype));
      const Outcome out = Run(f, 0.4f, -0.6f, dtype);
      EXPECT_TRUE(MatchesReference(out.gpu, out.reference, dtype, f.w, f.h));
    }
  }
}

// 524280 columns are 65535 groups, the most one Dispatch takes (the stand-in fails the
// submission of more); 524288 are refused at create.
TEST_F(UnjitterColorGpu, WidestRowADispatchTakesRunsAndAWiderOneIsRefused) {
  const Frame widest{1, 3, 1, 524280};
  const Outcome out = Run(widest, 0.375f, -0.25f, kDTypeFloat16);
  EXPECT_TRUE(MatchesReference(out.gpu, out.reference, kDTypeFloat16, widest.w, widest.h));
  ExpectGridRefusedAtCreate(*host_, kOp, NchwInfo(kDTypeFloat32, 1, 3, 1, 524288),
                            "ORXTAAUUnjitterColor: color width of 524288 needs 65536 thread groups; a dispatch takes "
                            "at most 65535 per dimension (color width at most 524280)");
}

TEST_F(UnjitterColorGpu, FullHdFrame) {
  const Frame f{1, 3, 1080, 1920};
  for (int32_t dtype : {kDTypeFloat32, kDTypeFloat16}) {
    SCOPED_TRACE(Name(f, -0.3f, 0.7f, dtype));
    const Outcome out = Run(f, -0.3f, 0.7f, dtype, 7);
    EXPECT_TRUE(MatchesReference(out.gpu, out.reference, dtype, f.w, f.h));
  }
}

}  // namespace
}  // namespace qvx::taau::gpu_tests
