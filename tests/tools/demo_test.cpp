// The demo's scene and the operators agree on what the jitter means.
#include <gtest/gtest.h>

#include "tools/run/operators.h"
#include "tools/run/reference_runner.h"
#include "tools/demo/scene.h"

namespace qvx::taau::host {
namespace {

double MeanSquaredError(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum / a.size();
}

NpyArray Array(std::vector<uint64_t> shape, std::vector<float> values) {
  NpyArray a;
  a.shape = std::move(shape);
  a.values = std::move(values);
  return a;
}

constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 54;
constexpr uint32_t kFrame = 3;

std::vector<float> RunOp(std::string_view op, const RenderedFrame& frame, Jitter passed) {
  ReferenceRunner runner;
  return runner
      .Run(FindOperator(op), {Array({1, 3, kHeight, kWidth}, frame.color), Array({2}, {passed.x, passed.y})},
           NpyDType::kFloat32)[0]
      .values;
}

// Given the jitter a frame was rendered with, the upsample lands on the unjittered scene;
// given the opposite jitter it would move the image by twice the jitter instead.
TEST(Demo, UpsampleUndoesTheRenderedJitter) {
  const DemoScene scene(kWidth, kHeight);
  const std::vector<float> truth = scene.RenderReference(kFrame, 2, 4);
  for (const Jitter j : {Jitter{0.375f, -0.3f}, Jitter{-0.25f, 0.4f}}) {
    const RenderedFrame frame = scene.Render(kFrame, j);
    const double right = MeanSquaredError(RunOp(kUpsample, frame, j), truth);
    const double opposite = MeanSquaredError(RunOp(kUpsample, frame, {-j.x, -j.y}), truth);
    EXPECT_LT(right, 0.8 * opposite) << j.x << ", " << j.y;
  }
}

// The unjitter blends towards the neighbour on the jitter's side with the signed jitter as the
// factor, which undoes a positive component (a negative one extrapolates away instead).
TEST(Demo, UnjitterUndoesPositiveRenderedJitter) {
  const DemoScene scene(kWidth, kHeight);
  const std::vector<float> still = scene.Render(kFrame, {0, 0}).color;
  for (const Jitter j : {Jitter{0.375f, 0.3f}, Jitter{0.25f, 0.45f}}) {
    const RenderedFrame frame = scene.Render(kFrame, j);
    EXPECT_LT(MeanSquaredError(RunOp(kUnjitterColor, frame, j), still), 0.9 * MeanSquaredError(frame.color, still))
        << j.x << ", " << j.y;
  }
}

}  // namespace
}  // namespace qvx::taau::host
