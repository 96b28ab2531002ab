#include "tools/run/reference_runner.h"

#include "host/half.h"
#include "ops/reproject_history.h"
#include "ops/unjitter_color.h"
#include "ops/upsample.h"
#include "plugin/errors.h"
#include "plugin/records.h"
#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"
#include "cpu/unjitter_color.h"
#include "cpu/upsample_shader.h"

namespace qvx::taau::host {
namespace {

uint32_t Extent(const NpyArray& a, int axis) { return static_cast<uint32_t>(a.shape[axis]); }

details::TensorInfo Info(const OperatorSpec& op, size_t input, const NpyArray& a) {
  return InputInfo(op, input, a.shape, a.dtype == NpyDType::kFloat16 ? details::kDTypeFloat16 : details::kDTypeFloat32);
}

// Runs the operator's own create checks on the records the GPU host would hand it, so that the
// twin refuses what the operator refuses, with its status and message.
template <typename Check>
void CheckAsCreate(const OperatorSpec& op, Check check) {
  try {
    check();
  } catch (const details::Exception& e) {
    throw OperatorError(std::string(op.name), "create", e.code(), e.what());
  }
}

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

std::vector<NpyArray> Unjitter(const OperatorSpec& op, const NpyArray& color, const NpyArray& jitter, bool f16) {
  CheckAsCreate(op, [&] { details::UnjitterColorOp::CheckInputs(Info(op, 0, color)); });
  NpyArray out = Zeros(color.shape, color.dtype);
  reference::UnjitterColor(color.values, jitter.values[0], jitter.values[1], {Extent(color, 2), Extent(color, 3)},
                           out.values, f16);
  return {std::move(out)};
}

std::vector<NpyArray> Upsample(const OperatorSpec& op, const NpyArray& color, const NpyArray& jitter, bool f16) {
  const std::vector<uint64_t> shape = {color.shape[0], color.shape[1], 2 * color.shape[2], 2 * color.shape[3]};
  const std::vector<uint64_t> weight_shape = {color.shape[0], 1, shape[2], shape[3]};
  CheckAsCreate(op, [&] { details::UpsampleOp::CheckInputs(Info(op, 0, color)); });
  NpyArray upsampled = Zeros(shape, color.dtype);
  NpyArray weight = Zeros(weight_shape, color.dtype);
  reference::Upsample(color.values, jitter.values[0], jitter.values[1],
                      reference::MakeUpsampleSizes(Extent(color, 2), Extent(color, 3)), upsampled.values,
                      weight.values, f16);
  return {std::move(upsampled), std::move(weight)};
}

std::vector<NpyArray> Reproject(const OperatorSpec& op, const NpyArray& history, const NpyArray& velocity, bool f16) {
  CheckAsCreate(op, [&] {
    details::ReprojectHistoryOp::CheckInputs(Info(op, 0, history), Info(op, 1, velocity));
  });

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

void CheckCreate(const OperatorSpec& op, const std::vector<details::TensorInfo>& inputs) {
  CheckAsCreate(op, [&] {
    if (op.name == kUnjitterColor) details::UnjitterColorOp::CheckInputs(inputs.at(0));
    if (op.name == kUpsample) details::UpsampleOp::CheckInputs(inputs.at(0));
    if (op.name == kReprojectHistory) details::ReprojectHistoryOp::CheckInputs(inputs.at(0), inputs.at(1));
  });
}

std::vector<NpyArray> ReferenceRunner::Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                                           NpyDType dtype) {
  const NpyArray a = Converted(inputs.at(0), dtype);
  const NpyArray b = Converted(inputs.at(1), dtype);
  const bool f16 = dtype == NpyDType::kFloat16;
  if (op.name == kUnjitterColor) return Unjitter(op, a, b, f16);
  if (op.name == kUpsample) return Upsample(op, a, b, f16);
  return Reproject(op, a, b, f16);
}

}  // namespace qvx::taau::host
