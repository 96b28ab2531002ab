// Type inference of the three operators, through the registered infer_types callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/boundary_recording_host.h"

namespace qvx::taau::testing {
namespace {

// Calls the infer_types callbacks that the library registered and compares the error reports and
// output types with a table. Each row creates a new RecordingHost, registers the operators through
// Init, builds an inference context from the row's inputs and calls the callback found by operator
// name. A rejected input list ends in one report with status -110 and no output type, while an
// accepted one repeats the first input's dtype and layout for each output. The codes are spelled
// out as numbers, so the rows do not follow a change of the library's own constants.
constexpr int32_t kF32 = 100;
constexpr int32_t kF16 = 101;
constexpr int32_t kI32 = 121;
constexpr int32_t kNCHW = 240;
constexpr int32_t kNHWC = 241;

const char kReproject[] = "ORXTAAUReprojectHistory";
const char kUnjitter[] = "ORXTAAUUnjitterColor";
const char kUpsample[] = "ORXTAAUUpsample";

const char kReprojectCount[] = "Expected 2 inputs: history color and velocity";
const char kReprojectType[] = "Expected all float32 or float16 inputs";
const char kColorCount[] = "Expected 2 inputs: current frame color and jitter";
const char kColorType[] = "Expected float32 or float16";

// Rows differ in dtype, layout and input count, never in shape, so one fixed shape serves them
// all.
TensorInfo T(int32_t dtype, int32_t layout = kNCHW) { return Tensor(dtype, layout, 1, 3, 8, 8); }

struct InferCase {
  const char* name;
  const char* op;
  std::vector<TensorInfo> inputs;
  // A row fills either reports or outputs, never both: an operator that reported an error must not
  // set an output type as well.
  std::vector<Report> reports;
  std::vector<OutputType> outputs;
};

TEST(BoundaryInferTypes, CountsTypesAndLayoutsOfAllThreeOperators) {
  const std::vector<InferCase> cases = {
      // Reprojection: raises inside the guard.
      {"reproject: no inputs", kReproject, {}, {{-110, kReprojectCount}}, {}},
      {"reproject: one input", kReproject, {T(kF32)}, {{-110, kReprojectCount}}, {}},
      {"reproject: three inputs", kReproject, {T(kF32), T(kF32), T(kF32)}, {{-110, kReprojectCount}}, {}},
      {"reproject: int32 history", kReproject, {T(kI32), T(kI32)}, {{-110, kReprojectType}}, {}},
      {"reproject: f32 history, f16 velocity", kReproject, {T(kF32), T(kF16)}, {{-110, kReprojectType}}, {}},
      {"reproject: f16 history, f32 velocity", kReproject, {T(kF16), T(kF32)}, {{-110, kReprojectType}}, {}},
      {"reproject: f32", kReproject, {T(kF32), T(kF32)}, {}, {{kF32, kNCHW}, {kF32, kNCHW}}},
      {"reproject: f16 NHWC passes, layout kept", kReproject, {T(kF16, kNHWC), T(kF16, kNHWC)}, {},
       {{kF16, kNHWC}, {kF16, kNHWC}}},
      // Unjitter: reports directly, one output.
      {"unjitter: one input", kUnjitter, {T(kF32)}, {{-110, kColorCount}}, {}},
      {"unjitter: three inputs", kUnjitter, {T(kF32), T(kF32), T(kF32)}, {{-110, kColorCount}}, {}},
      {"unjitter: int32 colour", kUnjitter, {T(kI32), T(kF32)}, {{-110, kColorType}}, {}},
      {"unjitter: f32", kUnjitter, {T(kF32), T(kF32)}, {}, {{kF32, kNCHW}}},
      {"unjitter: f16 NHWC, jitter not examined", kUnjitter, {T(kF16, kNHWC), T(kI32, 9)}, {},
       {{kF16, kNHWC}}},
      {"unjitter: unknown layout passes through", kUnjitter, {T(kF32, 5), T(kF32)}, {}, {{kF32, 5}}},
      // Upsample: reports directly, two outputs.
      {"upsample: no inputs", kUpsample, {}, {{-110, kColorCount}}, {}},
      {"upsample: three inputs", kUpsample, {T(kF16), T(kF16), T(kF16)}, {{-110, kColorCount}}, {}},
      {"upsample: int32 colour", kUpsample, {T(kI32), T(kF16)}, {{-110, kColorType}}, {}},
      {"upsample: f32", kUpsample, {T(kF32), T(kF32)}, {}, {{kF32, kNCHW}, {kF32, kNCHW}}},
      {"upsample: f16 NHWC, mixed jitter", kUpsample, {T(kF16, kNHWC), T(kF32)}, {},
       {{kF16, kNHWC}, {kF16, kNHWC}}},
  };
  for (const InferCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    host.Init();
    // Init has already logged its registration calls, so this copy gives the baseline for the
    // count below.
    const std::vector<std::string> calls_after_init = host.calls;
    TypeInferenceContext context = host.InferContext(c.inputs);
    host.Op(c.op).info.infer_types(&context);
    EXPECT_EQ(host.reports, c.reports);
    EXPECT_EQ(host.output_types, c.outputs);
    // Catches host calls that neither list shows, such as declare_output. An accepted f32 upsample
    // adds two set_output_type calls to the baseline, and a rejected one adds a single
    // report_error.
    EXPECT_EQ(host.calls.size(), calls_after_init.size() + c.reports.size() + c.outputs.size());
  }
}

}  // namespace
}  // namespace qvx::taau::testing
