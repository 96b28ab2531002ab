#include "cpu/upsample_shader.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "host/half.h"

namespace qvx::taau::reference {
namespace {

constexpr uint32_t kNumChannels = 3;
constexpr float kSubpixelOffset = 0.25f;
constexpr float kSigma = 0.47f;
constexpr float kPositionMargin = 16.0f;
constexpr float kWholeFloats = 16777216.0f;  // 2^24: every float from here on is whole

uint32_t HeldPlanes(size_t element_count, uint32_t plane_size, uint32_t max_planes) {
  return static_cast<uint32_t>(std::min<size_t>(element_count / plane_size, max_planes));
}

// The shader's position clamp to [-bound, bound]: NaN goes to -bound.
float ClampPosition(float v, uint32_t extent) {
  const float bound = std::fmax(static_cast<float>(extent) + kPositionMargin, kWholeFloats);
  v = v >= -bound ? v : -bound;
  return v <= bound ? v : bound;
}

// The factors' sum in offset order.
float SumWeights(const std::array<float, kUpsampleTaps>& weights) { return weights[0] + weights[1] + weights[2]; }

uint32_t ClampedCoord(int32_t coord, uint32_t size) {
  return std::min(static_cast<uint32_t>(std::max(coord, 0)), size - 1);
}

}  // namespace

UpsampleSizes MakeUpsampleSizes(uint32_t src_height, uint32_t src_width) {
  return UpsampleSizes{src_height, src_width, 2u * src_height, 2u * src_width};
}

float UpsampleExpFactor() {
  const float sigma_squared = kSigma * kSigma;
  return -0.5f / sigma_squared;
}

float UpsampleExp2Factor() {
  constexpr float kLog2E = 1.44269504088896341f;
  return UpsampleExpFactor() * kLog2E;
}

float CalcAxisWeight(float offset, const Exp2Fn& exp2) {
  const float exponent = offset * offset * UpsampleExp2Factor();
  return exp2 ? exp2(exponent) : std::exp2(exponent);
}

float RoundHalfToEven(float value) {
  // nearbyint rounds in the current mode; the default, to nearest, takes halfway to even.
  // Setting the mode costs microseconds on some C runtimes, so it is set only when it differs.
  const int mode = std::fegetround();
  if (mode == FE_TONEAREST) return std::nearbyint(value);
  std::fesetround(FE_TONEAREST);
  const float rounded = std::nearbyint(value);
  std::fesetround(mode);
  return rounded;
}

UpsampleSample UpsampleSamplePoint(uint32_t x, uint32_t y, float jitter_x, float jitter_y,
                                   const UpsampleSizes& sizes, const Exp2Fn& exp2) {
  UpsampleSample sample{};
  const float subpx_x = (x & 1u) == 0 ? -kSubpixelOffset : kSubpixelOffset;
  const float subpx_y = (y & 1u) == 0 ? -kSubpixelOffset : kSubpixelOffset;
  const float pos_x = static_cast<float>(x / 2u) + subpx_x + jitter_x;
  const float pos_y = static_cast<float>(y / 2u) + subpx_y + jitter_y;
  sample.pos_o = {ClampPosition(pos_x, sizes.src_width), ClampPosition(pos_y, sizes.src_height)};
  for (int axis = 0; axis < 2; ++axis) {
    sample.pos_k[axis] = RoundHalfToEven(sample.pos_o[axis]);
    sample.dko[axis] = sample.pos_o[axis] - sample.pos_k[axis];
    for (uint32_t i = 0; i < kUpsampleTaps; ++i) {
      const float dpp = static_cast<float>(kUpsampleOffsets[i]) - sample.dko[axis];
      sample.axis_weights[axis][i] = CalcAxisWeight(dpp, exp2);
    }
  }
  sample.temporal_weight = sample.axis_weights[0][kUpsampleCentre] * sample.axis_weights[1][kUpsampleCentre];
  return sample;
}

void Upsample(std::span<const float> input, float jitter_x, float jitter_y,
              const UpsampleSizes& sizes, std::span<float> upsampled,
              std::span<float> temporal_weight, bool float16, const Exp2Fn& exp2, RowRange rows) {
  const uint32_t src_plane_size = sizes.src_width * sizes.src_height;
  const uint32_t dst_plane_size = sizes.dst_width * sizes.dst_height;
  if (dst_plane_size == 0 || src_plane_size == 0) return;
  const auto read = [float16](float v) { return float16 ? host::RoundToHalf(v) : v; };
  const auto store = [float16](float v) { return float16 ? host::RoundToHalf(v) : v; };
  const float jx = read(jitter_x);
  const float jy = read(jitter_y);
  const uint32_t input_planes = HeldPlanes(input.size(), src_plane_size, kNumChannels);
  const uint32_t upsampled_planes = HeldPlanes(upsampled.size(), dst_plane_size, kNumChannels);
  const uint32_t weight_planes = HeldPlanes(temporal_weight.size(), dst_plane_size, 1);

  for (uint32_t y = rows.begin; y < std::min(rows.end, sizes.dst_height); ++y) {
    for (uint32_t x = 0; x < sizes.dst_width; ++x) {
      const uint32_t dst_glob_id = y * sizes.dst_width + x;
      const UpsampleSample sample = UpsampleSamplePoint(x, y, jx, jy, sizes, exp2);
      const int32_t pixel_kx = static_cast<int32_t>(sample.pos_k[0]);
      const int32_t pixel_ky = static_cast<int32_t>(sample.pos_k[1]);
      if (weight_planes > 0) temporal_weight[dst_glob_id] = store(sample.temporal_weight);

      const auto& [x_weights, y_weights] = sample.axis_weights;
      float total_pixel[kNumChannels] = {0.0f, 0.0f, 0.0f};
      for (uint32_t j = 0; j < kUpsampleTaps; ++j) {
        const uint32_t src_y = ClampedCoord(pixel_ky + kUpsampleOffsets[j], sizes.src_height);
        float row[kNumChannels] = {0.0f, 0.0f, 0.0f};
        for (uint32_t i = 0; i < kUpsampleTaps; ++i) {
          const uint32_t src_x = ClampedCoord(pixel_kx + kUpsampleOffsets[i], sizes.src_width);
          const uint32_t src_glob_id = src_y * sizes.src_width + src_x;
          for (uint32_t c = 0; c < kNumChannels; ++c) {
            const float pixel = c < input_planes ? read(input[src_glob_id + c * src_plane_size]) : 0.0f;
            row[c] = i == 0 ? pixel * x_weights[i] : row[c] + pixel * x_weights[i];
          }
        }
        for (uint32_t c = 0; c < kNumChannels; ++c) {
          total_pixel[c] = j == 0 ? row[c] * y_weights[j] : total_pixel[c] + row[c] * y_weights[j];
        }
      }
      const float total_weight = SumWeights(x_weights) * SumWeights(y_weights);
      for (uint32_t c = 0; c < upsampled_planes; ++c) {
        upsampled[dst_glob_id + c * dst_plane_size] = store(total_pixel[c] / total_weight);
      }
    }
  }
}

}  // namespace qvx::taau::reference
