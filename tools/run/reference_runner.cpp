#include "tools/run/reference_runner.h"

#include "host/half.h"
#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"
#include "cpu/unjitter_color.h"
#include "cpu/upsample_shader.h"

namespace qvx::taau::host {
namespace {

uint32_t Extent(const NpyArray& a, int axis) { return static_cast<uint32_t>(a.shape[axis]); }

NpyArray Zeros(std::vector<uint64_t> shape, NpyDType dtype) {
  NpyArray a;
  a.dtype = dtype;
  a.shape = std::move(shape);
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

std::vector<NpyArray> Unjitter(const NpyArray& color, const NpyArray& jitter, bool f16) {
  NpyArray out = Zeros(color.shape, color.dtype);
  reference::UnjitterColor(color.values, jitter.values[0], jitter.values[1], {Extent(color, 2), Extent(color, 3)},
                           out.values, f16);
  return {std::move(out)};
}

std::vector<NpyArray> Upsample(const NpyArray& color, const NpyArray& jitter, bool f16) {
  const std::vector<uint64_t> shape = {color.shape[0], color.shape[1], 2 * color.shape[2], 2 * color.shape[3]};
  const std::vector<uint64_t> weight_shape = {color.shape[0], 1, shape[2], shape[3]};
  NpyArray upsampled = Zeros(shape, color.dtype);
  NpyArray weight = Zeros(weight_shape, color.dtype);
  reference::Upsample(color.values, jitter.values[0], jitter.values[1],
                      reference::MakeUpsampleSizes(Extent(color, 2), Extent(color, 3)), upsampled.values,
                      weight.values, f16);
  return {std::move(upsampled), std::move(weight)};
}

std::vector<NpyArray> Reproject(const NpyArray& history, const NpyArray& velocity, bool f16) {
  const uint32_t h = Extent(history, 2);
  const uint32_t w = Extent(history, 3);
  const reference::RgbaTexture texture =
      reference::CopyToTexture(history.values, reference::MakeCopyConstants(h, w), f16);
  const reference::ReprojectOutputs result = reference::ReprojectHistory(
      texture, velocity.values, {Extent(velocity, 3), Extent(velocity, 2), w, h}, f16);

  NpyArray color = Zeros({history.shape[0], 3, h, w}, history.dtype);
  NpyArray mask = Zeros({history.shape[0], 1, h, w}, history.dtype);
  std::copy(result.color.begin(), result.color.end(), color.values.begin());
  std::copy(result.mask.begin(), result.mask.end(), mask.values.begin());
  return {std::move(color), std::move(mask)};
}

}  // namespace

std::vector<NpyArray> ReferenceRunner::Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                                           NpyDType dtype) {
  // The twin refuses what the operator refuses, with its status and message.
  CheckCreate(op, inputs, dtype);
  const NpyArray a = Converted(inputs.at(0), dtype);
  const NpyArray b = Converted(inputs.at(1), dtype);
  const bool f16 = dtype == NpyDType::kFloat16;
  if (op.name == kUnjitterColor) return Unjitter(a, b, f16);
  if (op.name == kUpsample) return Upsample(a, b, f16);
  return Reproject(a, b, f16);
}

}  // namespace qvx::taau::host
