/*
 * Runs an operator on the CPU through the reference shader functions. Run rounds both inputs to
 * the requested type and picks a helper by operator name; the helper checks sizes, allocates
 * zeroed outputs and has the reference code fill them. Shapes a helper refuses surface as
 * OperatorError with stage "create", before any output is allocated. The helpers index axes 2 and
 * 3 and the two jitter values unchecked, so inputs must already have those.
 */
#include "tools/reference_runner.h"

#include <limits>

#include "host/half.h"
#include "plugin/records.h"
#include "tests/reference/copy_to_texture.h"
#include "tests/reference/reproject_history.h"
#include "tests/reference/unjitter_color.h"
#include "tests/reference/upsample_shader.h"

namespace qvx::taau::host {
namespace {

using details::kStatusInvalidShape;

constexpr const char* kTooLarge = "Tensor too large: element count exceeds 32 bits";

// The cast keeps only the low 32 bits, so the helpers call Fits32 on the shape first.
uint32_t Extent(const NpyArray& a, int axis) { return static_cast<uint32_t>(a.shape[axis]); }

bool Fits32(const std::vector<uint64_t>& shape) {
  uint64_t product = 1;
  for (uint64_t d : shape) {
    if (d == 0) return true;
    // Dividing the limit instead of multiplying first keeps the 64-bit product from wrapping. For
    // 65536 x 65536 the limit divided by 65536 is 65535, so the second step refuses; 65535 x 65537
    // is exactly the limit and passes.
    if (product > std::numeric_limits<uint32_t>::max() / d) return false;
    product *= d;
  }
  return true;
}

NpyArray Zeros(std::vector<uint64_t> shape, NpyDType dtype) {
  NpyArray a;
  a.dtype = dtype;
  a.shape = std::move(shape);
  // The count is derived from shape, so shape has to be set before this.
  a.values.assign(a.ElementCount(), 0.0f);
  return a;
}

// The inputs as the views of a tensor of dtype hold them.
NpyArray Converted(const NpyArray& input, NpyDType dtype) {
  NpyArray a = input;
  a.dtype = dtype;
  if (dtype == NpyDType::kFloat16) {
    for (float& v : a.values) v = RoundToHalf(v);
  }
  return a;
}

std::vector<NpyArray> Unjitter(const OperatorSpec& op, const NpyArray& color, const NpyArray& jitter, bool f16) {
  if (!Fits32(color.shape)) throw OperatorError(std::string(op.name), "create", kStatusInvalidShape, kTooLarge);
  NpyArray out = Zeros(color.shape, color.dtype);
  reference::UnjitterColor(color.values, jitter.values[0], jitter.values[1], {Extent(color, 2), Extent(color, 3)},
                           out.values, f16);
  return {std::move(out)};
}

std::vector<NpyArray> Upsample(const OperatorSpec& op, const NpyArray& color, const NpyArray& jitter, bool f16) {
  const std::vector<uint64_t> shape = {color.shape[0], color.shape[1], 2 * color.shape[2], 2 * color.shape[3]};
  const std::vector<uint64_t> weight_shape = {color.shape[0], 1, shape[2], shape[3]};
  // The colour output has four times the elements of the input, so an input can fit while its
  // output does not: 1x3x20000x20000 is 1.2 billion elements, the output 4.8 billion.
  if (!Fits32(color.shape) || !Fits32(shape) || !Fits32(weight_shape)) {
    throw OperatorError(std::string(op.name), "create", kStatusInvalidShape, kTooLarge);
  }
  NpyArray upsampled = Zeros(shape, color.dtype);
  NpyArray weight = Zeros(weight_shape, color.dtype);
  reference::Upsample(color.values, jitter.values[0], jitter.values[1],
                      reference::MakeUpsampleSizes(Extent(color, 2), Extent(color, 3)), upsampled.values,
                      weight.values, f16);
  return {std::move(upsampled), std::move(weight)};
}

std::vector<NpyArray> Reproject(const OperatorSpec& op, const NpyArray& history, const NpyArray& velocity, bool f16) {
  const std::string name(op.name);
  // The operator's create checks, in its order, with its messages.
  if (history.shape[1] != 3 || velocity.shape[1] != 2) {
    throw OperatorError(name, "create", kStatusInvalidShape, "Bad input channel number");
  }
  // A velocity of 1x2x4x5 therefore needs a history of 1x3x8x10.
  if (2 * velocity.shape[2] != history.shape[2] || 2 * velocity.shape[3] != history.shape[3]) {
    throw OperatorError(name, "create", kStatusInvalidShape, "Input history size must be 2x velocity size");
  }
  if (!Fits32(history.shape) || !Fits32(velocity.shape)) throw OperatorError(name, "create", kStatusInvalidShape, kTooLarge);

  const uint32_t h = Extent(history, 2);
  const uint32_t w = Extent(history, 3);
  const reference::RgbaTexture texture =
      reference::CopyToTexture(history.values, reference::MakeCopyConstants(h, w), f16);
  // Sizes go in width first here, while MakeCopyConstants above takes height first.
  const reference::ReprojectOutputs result = reference::ReprojectHistory(
      texture, velocity.values, {Extent(velocity, 3), Extent(velocity, 2), w, h}, f16);

  NpyArray color = Zeros({history.shape[0], 3, h, w}, history.dtype);
  NpyArray mask = Zeros({history.shape[0], 1, h, w}, history.dtype);
  // Copies from the start of the zeroed arrays; elements past the end of the result stay 0.
  std::copy(result.color.begin(), result.color.end(), color.values.begin());
  std::copy(result.mask.begin(), result.mask.end(), mask.values.begin());
  return {std::move(color), std::move(mask)};
}

}  // namespace

std::vector<NpyArray> ReferenceRunner::Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                                           NpyDType dtype) {
  const NpyArray a = Converted(inputs.at(0), dtype);
  const NpyArray b = Converted(inputs.at(1), dtype);
  const bool f16 = dtype == NpyDType::kFloat16;
  // A name that matches neither comparison falls through to Reproject.
  if (op.name == kUnjitterColor) return Unjitter(op, a, b, f16);
  if (op.name == kUpsample) return Upsample(op, a, b, f16);
  return Reproject(op, a, b, f16);
}

}  // namespace qvx::taau::host
