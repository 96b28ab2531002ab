// The GPU session's calls into the caller's memory: its buffers are made once per shape and
// reused, a new shape remakes them, and a failed readback leaves nothing half-built.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/tensor.h"
#include "standin/standin.h"
#include "tools/run/gpu_runner.h"
#include "tools/run/operators.h"
#include "tools/run/session.h"

namespace qvx::taau::host {
namespace {

namespace standin = qvx::taau::standin;

constexpr const char* kCreateResource = "ID3D12Device::CreateCommittedResource";

// Inputs of one call, as element bytes.
struct Call {
  std::vector<std::vector<uint64_t>> shapes;
  std::vector<std::vector<uint8_t>> bytes;

  // Pairs shapes[i] with bytes[i], so the two vectors must have the same length and order;
  // MakeCall fills them together.
  std::vector<InputArray> Inputs() const {
    std::vector<InputArray> inputs;
    for (size_t i = 0; i < shapes.size(); ++i) inputs.push_back({shapes[i], bytes[i]});
    return inputs;
  }
};

// Width and height are the render size. Reprojection takes a history of twice that size and a
// two-channel velocity: for 8 x 4 the shapes are {1, 3, 8, 16} and {1, 2, 4, 8}. The other
// operators take a four-channel color and the two jitter values.
Call MakeCall(const OperatorSpec& op, uint32_t width, uint32_t height, int32_t dtype, float seed) {
  const bool reproject = op.name == kReprojectHistory;
  Call call;
  call.shapes = reproject ? std::vector<std::vector<uint64_t>>{{1, 3, 2u * height, 2u * width}, {1, 2, height, width}}
                          : std::vector<std::vector<uint64_t>>{{1, 4, height, width}, {2}};
  for (const std::vector<uint64_t>& shape : call.shapes) {
    uint64_t count = 1;
    for (const uint64_t e : shape) count *= e;
    std::vector<float> values(count);
    // Values stay between 0.05 and 0.95, and the seed shifts the wave, so calls with different
    // seeds carry different bytes in the same shape.
    for (size_t k = 0; k < values.size(); ++k) values[k] = 0.5f + 0.45f * std::sin(seed + 0.37f * static_cast<float>(k));
    call.bytes.push_back(EncodeElements(values, dtype));
  }
  return call;
}

// Outputs of the declared shapes, filled with a byte the session must overwrite everywhere.
std::vector<std::vector<uint8_t>> Garbage(const OperatorSpec& op, const Call& call, int32_t dtype) {
  std::vector<std::vector<uint8_t>> outputs;
  for (const std::vector<uint64_t>& shape : OutputShapes(op, call.shapes, dtype)) {
    uint64_t count = 1;
    for (const uint64_t e : shape) count *= e;
    // Parentheses pick the constructor taking a size and a fill byte. A float32 output of shape
    // {1, 4, 4, 8} gets 128 * 4 = 512 bytes.
    outputs.emplace_back(count * ElementSize(dtype), uint8_t{0xEE});
  }
  return outputs;
}

// A false return from the session is recorded as a test failure, yet the outputs still come back
// to the caller for comparison.
std::vector<std::vector<uint8_t>> RunInto(Session& session, const OperatorSpec& op, const Call& call, int32_t dtype) {
  std::vector<std::vector<uint8_t>> outputs = Garbage(op, call, dtype);
  // The spans view the vectors in outputs, so the session writes straight into what is returned;
  // outputs must not be resized before the call ends.
  std::vector<std::span<uint8_t>> spans(outputs.begin(), outputs.end());
  EXPECT_TRUE(session.RunInto(op, call.Inputs(), dtype, spans));
  return outputs;
}

struct Case {
  std::string_view op;
  int32_t dtype;
};
// Reprojection appears with both element types, so a session that goes through this table meets
// the same operator again with another type.
constexpr Case kCases[] = {
    {kUnjitterColor, kDTypeFloat32},
    {kUpsample, kDTypeFloat16},
    {kReprojectHistory, kDTypeFloat32},
    {kReprojectHistory, kDTypeFloat16},
};

TEST(GpuSessionRunInto, CallsOfOneShapeMakeNoBuffersAndMatchRun) {
  GpuSession session(TAAU_PLUGIN_PATH);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.op) + " dtype " + std::to_string(c.dtype));
    const OperatorSpec& op = FindOperator(c.op);
    // The count is compared as a difference because the session outlives the case: the second
    // reprojection case starts with the preparation of the first already counted.
    const uint64_t prepared = session.PrepareCount(op);
    const Call first = MakeCall(op, 10, 6, c.dtype, 0.0f);
    const Call second = MakeCall(op, 10, 6, c.dtype, 1.0f);
    // This first call of the shape takes the one preparation and makes the buffers, so it must
    // come before the count below is read.
    const std::vector<std::vector<uint8_t>> want = RunInto(session, op, second, c.dtype);

    const uint64_t made = standin::CallCount(kCreateResource);
    for (int repeat = 0; repeat < 3; ++repeat) {
      // Running the other inputs in between means that a match on the second call can't come from
      // results left over in the reused buffers.
      RunInto(session, op, first, c.dtype);
      EXPECT_EQ(RunInto(session, op, second, c.dtype), want) << "repeat " << repeat;
    }
    EXPECT_EQ(standin::CallCount(kCreateResource), made) << "a call of the same shape made a buffer";
    EXPECT_EQ(session.PrepareCount(op), prepared + 1);

    // Run gives the same bytes; the unjitter's fourth plane, never written, comes back 0.
    const std::vector<OutputArray> run = session.Run(op, second.Inputs(), c.dtype);
    ASSERT_EQ(run.size(), want.size());
    // A byte the session skipped would hold 0xEE after every RunInto, so the repeats alone would
    // agree on it; comparing with Run's own arrays is what can expose it.
    for (size_t k = 0; k < run.size(); ++k) EXPECT_EQ(run[k].bytes, want[k]) << "output " << k;
    if (op.name == kUnjitterColor) {
      // Planes lie one after another, so the fourth is the tail: 6 * 10 * 4 = 240 of the 960 bytes
      // in float32.
      const size_t plane = 6 * 10 * ElementSize(c.dtype);
      EXPECT_EQ(std::vector<uint8_t>(want[0].end() - plane, want[0].end()), std::vector<uint8_t>(plane, 0));
      // The first plane must hold something, or an output of nothing but zeros would pass the
      // check above.
      EXPECT_NE(std::vector<uint8_t>(want[0].begin(), want[0].begin() + plane), std::vector<uint8_t>(plane, 0));
    }
  }
}

TEST(GpuSessionRunInto, ShapeChangeAndBackGivesAFreshSessionsBytes) {
  GpuSession session(TAAU_PLUGIN_PATH);
  GpuSession fresh(TAAU_PLUGIN_PATH);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.op) + " dtype " + std::to_string(c.dtype));
    const OperatorSpec& op = FindOperator(c.op);
    const Call small = MakeCall(op, 8, 4, c.dtype, 0.0f);
    const Call large = MakeCall(op, 12, 7, c.dtype, 2.0f);
    const Call small_again = MakeCall(op, 8, 4, c.dtype, 3.0f);
    EXPECT_EQ(RunInto(session, op, small, c.dtype), RunInto(fresh, op, small, c.dtype));
    const uint64_t made = standin::CallCount(kCreateResource);
    EXPECT_EQ(RunInto(session, op, large, c.dtype), RunInto(fresh, op, large, c.dtype));
    EXPECT_GT(standin::CallCount(kCreateResource), made) << "a new shape reused the old shape's buffers";
    EXPECT_EQ(RunInto(session, op, small_again, c.dtype), RunInto(fresh, op, small_again, c.dtype));
  }
}

TEST(GpuSessionRunInto, FailedReadbackRetiresTheOperatorAndTheNextCallIsRight) {
  GpuSession session(TAAU_PLUGIN_PATH);
  const OperatorSpec& op = FindOperator(kUpsample);
  const Call call = MakeCall(op, 8, 4, kDTypeFloat32, 0.5f);
  // Besides giving the bytes to expect, this call makes the buffers, without which the failure
  // armed below would not hit the readback.
  const std::vector<std::vector<uint8_t>> want = RunInto(session, op, call, kDTypeFloat32);

  // The staging exists and stays mapped for upload, so the next Map is the first readback's.
  standin::FailNthCall("ID3D12Resource::Map", 1, E_OUTOFMEMORY);
  std::vector<std::vector<uint8_t>> outputs = Garbage(op, call, kDTypeFloat32);
  std::vector<std::span<uint8_t>> spans(outputs.begin(), outputs.end());
  try {
    session.RunInto(op, call.Inputs(), kDTypeFloat32, spans);
    FAIL() << "the failed map was not reported";
  } catch (const ToolError& e) {
    // The text names the readback buffer, which proves that the armed failure hit the intended Map
    // and not one for upload.
    EXPECT_NE(std::string(e.what()).find("ORXTAAUUpsample: host failure: ID3D12Resource::Map (readback buffer)"),
              std::string::npos)
        << e.what();
  }
  standin::Reset();
  EXPECT_EQ(RunInto(session, op, call, kDTypeFloat32), want);
  // One preparation for the first call and one for the call after the failure; had the failed
  // instance been reused, the count would still be 1.
  EXPECT_EQ(session.PrepareCount(op), 2u) << "the failed instance was kept";
}

TEST(GpuSessionRunInto, OutputsOfTheWrongSizeAreRefused) {
  GpuSession session(TAAU_PLUGIN_PATH);
  const OperatorSpec& op = FindOperator(kUnjitterColor);
  const Call call = MakeCall(op, 8, 4, kDTypeFloat32, 0.0f);
  // Four channels of 4 x 8 float32 elements need 512 bytes; this is one element short, at 508.
  std::vector<uint8_t> short_output(4 * 4 * 8 * 4 - 4);
  std::vector<std::span<uint8_t>> spans{short_output};
  try {
    session.RunInto(op, call.Inputs(), kDTypeFloat32, spans);
    FAIL() << "a short output was accepted";
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "ORXTAAUUnjitterColor: output 0 has 508 bytes; its declared shape needs 512");
  }
}

}  // namespace
}  // namespace qvx::taau::host
