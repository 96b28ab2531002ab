/*
 * Builds repeatable operator runs and judges what the GPU returns for them. A seed drives small
 * generators for colours, velocities and jitter; the CPU reference then runs on those same values
 * and yields the expected outputs, each paired with a tolerance per element. MakeCase picks the
 * builder by operator name. UploadInputs turns a case's inputs into tensors, ReadOutputs fetches
 * the results once the work has been submitted, and MatchesReference compares them with the case.
 */
#include "tests/reliability/operator_cases.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <span>
#include <sstream>
#include <stdexcept>

#include "host/half.h"
#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"
#include "cpu/unjitter_color.h"
#include "cpu/upsample_shader.h"

namespace qvx::taau::reliability {
namespace {

using details::kDTypeFloat16;
using host::NchwInfo;

// Prefilled into reference outputs, so an element the reference never writes stays NaN.
// MatchesReference then demands that the GPU left its sentinel there too.
constexpr float kUnwritten = std::numeric_limits<float>::quiet_NaN();

// Unsigned overflow wraps, so the sequence is the same on every platform. Callers shift the low
// bits away because in a generator modulo a power of two they repeat after short periods.
uint32_t Next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state;
}

// k / 1024 in [0, 4): exact in float16.
std::vector<float> ColorValues(size_t count, uint32_t seed) {
  std::vector<float> values(count);
  uint32_t state = seed * 2654435761u + 7u;
  for (float& v : values) v = static_cast<float>(Next(state) >> 20) / 1024.0f;
  return values;
}

// (2k + 1) / 32 in (-1, 1): exact in float16, and twice a velocity is never a whole pixel, so
// no reprojected position lies on an edge of the image.
std::vector<float> VelocityValues(size_t count, uint32_t seed) {
  std::vector<float> values(count);
  uint32_t state = seed * 40503u + 11u;
  for (float& v : values) {
    // The cast comes before the subtraction, which would otherwise wrap as unsigned. k runs from
    // -16 to 15, so the values run from -31/32 to 31/32 and are never 0.
    const int32_t k = static_cast<int32_t>((Next(state) >> 8) % 32) - 16;
    v = static_cast<float>(2 * k + 1) / 32.0f;
  }
  return values;
}

// A jitter component in [-0.5, 0.5) in sixteenths, never 0: exact in float16.
float JitterValue(uint32_t& state) {
  // k runs from -8 to 6; moving 0..6 up to 1..7 skips zero, which gives -0.5 to -0.0625 and 0.0625
  // to 0.4375.
  const int32_t k = static_cast<int32_t>((Next(state) >> 8) % 15) - 8;
  return static_cast<float>(k >= 0 ? k + 1 : k) / 16.0f;
}

// Adding one to the bits of a non-negative half gives the next larger half, hence the fabs. For
// 1.0 the step is 2^-10, for 0 the smallest subnormal, 2^-24. The value must round to less than
// 65504, whose successor is infinity.
float HalfUlp(float value) {
  const uint16_t h = host::FloatToHalf(std::fabs(value));
  return host::HalfToFloat(static_cast<uint16_t>(h + 1)) - host::HalfToFloat(h);
}

float Float32Ulp(float value) {
  const float a = std::fabs(value);
  return std::nextafter(a, std::numeric_limits<float>::infinity()) - a;
}

// ulps of the element type around each expected value.
std::vector<float> UlpTolerance(const std::vector<float>& expected, int32_t dtype, float ulps) {
  std::vector<float> tolerance(expected.size(), 0.0f);
  for (size_t i = 0; i < expected.size(); ++i) {
    // An unwritten element has no magnitude to scale by; its tolerance stays 0 and takes no part
    // in the comparison.
    if (std::isnan(expected[i])) continue;
    tolerance[i] = ulps * (dtype == kDTypeFloat16 ? HalfUlp(expected[i]) : Float32Ulp(expected[i]));
  }
  return tolerance;
}

}  // namespace

std::vector<TensorInfo> OperatorCase::input_infos() const {
  std::vector<TensorInfo> infos;
  for (const host::TensorValue& input : inputs) infos.push_back(input.info);
  return infos;
}

// Height and width should be even, since the velocity input has half of each. The reference
// follows the same two stages as the shaders: history into a texture, then reprojection from it.
OperatorCase ReprojectHistoryCase(int32_t dtype, uint32_t height, uint32_t width, uint32_t seed) {
  const bool half = dtype == kDTypeFloat16;
  const uint32_t plane = height * width;
  const uint32_t src_plane = (height / 2) * (width / 2);
  OperatorCase c;
  c.op = "ORXTAAUReprojectHistory";
  c.dtype = dtype;
  c.kernels = 2;
  c.shader_names = {"CustomCopyToTexture", "ORXTAAUReprojectHistory"};
  c.inputs = {{NchwInfo(dtype, 1, 3, height, width), ColorValues(3 * size_t{plane}, seed)},
              {NchwInfo(dtype, 1, 2, height / 2, width / 2), VelocityValues(2 * size_t{src_plane}, seed)}};
  std::vector<float> history = c.inputs[0].values;
  // A float16 tensor can only hold rounded values, so the reference copy has to start from those
  // as well.
  if (half) {
    for (float& v : history) v = host::RoundToHalf(v);
  }
  const reference::RgbaTexture texture =
      reference::CopyToTexture(history, reference::MakeCopyConstants(height, width), half);
  // Width comes before height here, the reverse of MakeCopyConstants above.
  const reference::ReprojectSizes sizes{width / 2, height / 2, width, height};
  reference::ReprojectOutputs out = reference::ReprojectHistory(texture, c.inputs[1].values, sizes, half);
  c.expected = {std::move(out.color), std::move(out.mask)};
  // The colour tolerance comes from the reference itself; the mask must match exactly.
  c.tolerance = {std::move(out.tolerance), std::vector<float>(plane, 0.0f)};
  return c;
}

OperatorCase UnjitterColorCase(int32_t dtype, uint32_t height, uint32_t width, uint32_t seed) {
  const bool half = dtype == kDTypeFloat16;
  const size_t count = 3 * size_t{height} * width;
  uint32_t state = seed;
  const float jx = JitterValue(state);
  const float jy = JitterValue(state);
  OperatorCase c;
  c.op = "ORXTAAUUnjitterColor";
  c.dtype = dtype;
  c.shader_names = {"ORXTAAUUnjitterColor"};
  c.inputs = {{NchwInfo(dtype, 1, 3, height, width), ColorValues(count, seed)},
              {NchwInfo(dtype, 1, 2, 1, 1), {jx, jy}}};
  std::vector<float> output(count, kUnwritten);
  reference::UnjitterColor(c.inputs[0].values, jx, jy, {height, width}, output, half);
  // Has to run before output is moved into expected, because the tolerance is scaled from its
  // values.
  c.tolerance = {UlpTolerance(output, dtype, half ? 1.0f : 2.0f)};
  c.expected = {std::move(output)};
  return c;
}

OperatorCase UpsampleCase(int32_t dtype, uint32_t height, uint32_t width, uint32_t seed) {
  const bool half = dtype == kDTypeFloat16;
  const size_t count = 3 * size_t{height} * width;
  // The output has twice the height and width: a 6 by 10 input gives 240 weights and 720 colour
  // values.
  const size_t dst_plane = 4 * size_t{height} * width;
  uint32_t state = seed * 7u + 3u;
  const float jx = JitterValue(state);
  const float jy = JitterValue(state);
  OperatorCase c;
  c.op = "ORXTAAUUpsample";
  c.dtype = dtype;
  c.shader_names = {"ORXTAAUUpsample"};
  c.inputs = {{NchwInfo(dtype, 1, 3, height, width), ColorValues(count, seed)},
              {NchwInfo(dtype, 1, 2, 1, 1), {jx, jy}}};
  std::vector<float> upsampled(3 * dst_plane, kUnwritten);
  std::vector<float> weight(dst_plane, kUnwritten);
  reference::Upsample(c.inputs[0].values, jx, jy, reference::MakeUpsampleSizes(height, width), upsampled,
                      weight, half);
  // The device's exp differs from std::exp by a few ulp, which the weighted sums carry on.
  c.tolerance = {UlpTolerance(upsampled, dtype, half ? 2.0f : 64.0f),
                 UlpTolerance(weight, dtype, half ? 2.0f : 64.0f)};
  c.expected = {std::move(upsampled), std::move(weight)};
  return c;
}

// Names are matched exactly; an unknown one throws rather than yielding an empty case.
OperatorCase MakeCase(const std::string& op, int32_t dtype, uint32_t height, uint32_t width, uint32_t seed) {
  if (op == "ORXTAAUReprojectHistory") return ReprojectHistoryCase(dtype, height, width, seed);
  if (op == "ORXTAAUUnjitterColor") return UnjitterColorCase(dtype, height, width, seed);
  if (op == "ORXTAAUUpsample") return UpsampleCase(dtype, height, width, seed);
  throw std::invalid_argument("no case for operator " + op);
}

::testing::AssertionResult MatchesReference(const OperatorCase& c, const std::vector<std::vector<float>>& outputs) {
  if (outputs.size() != c.expected.size()) {
    return ::testing::AssertionFailure() << outputs.size() << " outputs, expected " << c.expected.size();
  }
  std::ostringstream failures;
  // Nine significant digits are enough to tell any two float32 values apart.
  failures << std::setprecision(9);
  size_t mismatches = 0;
  for (size_t k = 0; k < outputs.size(); ++k) {
    const std::vector<float>& gpu = outputs[k];
    const std::vector<float>& expected = c.expected[k];
    if (gpu.size() != expected.size()) {
      return ::testing::AssertionFailure() << "output " << k << " has " << gpu.size() << " elements, expected "
                                           << expected.size();
    }
    for (size_t i = 0; i < gpu.size(); ++i) {
      // A NaN from the GPU where a number is expected fails, as its comparison with the tolerance
      // is false.
      const bool ok = std::isnan(expected[i]) ? host::IsSentinel(gpu[i], c.dtype)
                                              : std::fabs(gpu[i] - expected[i]) <= c.tolerance[k][i];
      // The count rises for every mismatch, but only the first eight are described.
      if (!ok && ++mismatches <= 8) {
        failures << "\n  output " << k << " element " << i << ": GPU " << gpu[i]
                 << (host::IsSentinel(gpu[i], c.dtype) ? " (unwritten)" : "") << ", reference " << expected[i]
                 << " +- " << c.tolerance[k][i];
      }
    }
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << c.op << " " << TypeName(c.dtype) << ": " << mismatches
                                       << " elements differ from the reference" << failures.str();
}

CaseInputs UploadInputs(host::Host& host, const OperatorCase& c) {
  CaseInputs inputs;
  inputs.tensors.reserve(c.inputs.size());
  for (const host::TensorValue& value : c.inputs) inputs.tensors.push_back(host.MakeTensor(value));
  // Pointers are taken once the vector has stopped growing. Moving a CaseInputs keeps them valid,
  // while a copy's pointers would still refer to the source's tensors.
  for (host::Tensor& tensor : inputs.tensors) inputs.pointers.push_back(&tensor);
  return inputs;
}

// Results keep the order of output_tensors(), which MatchesReference pairs by index with the
// case's expected outputs.
std::vector<std::vector<float>> ReadOutputs(host::OperatorInstance& instance) {
  std::vector<std::vector<float>> outputs;
  for (host::Tensor& tensor : instance.output_tensors()) outputs.push_back(tensor.Read());
  return outputs;
}

}  // namespace qvx::taau::reliability
